// The shell's rules that need no window: deep-link routes and the desktop entry, dialog filters,
// which links open, the tray's texts, the log filter, the page policy and asset table, the file
// targets of requests, the event script, the notices kept for the page and the boot slot's states.
#include "app/asset_table.hpp"
#include "app/core_slot.hpp"
#include "app/deep_links.hpp"
#include "app/desktop_services.hpp"
#include "app/event_bridge.hpp"
#include "app/gui_thread.hpp"
#include "app/logging.hpp"
#include "app/page_notices.hpp"
#include "app/save_grants.hpp"
#include "app/shell.hpp"
#include "app/shell_context.hpp"
#include "app/tray.hpp"
#include "base/files.hpp"
#include "core/language.hpp"
#include "testing/harness/build_locations.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <glib.h>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <thread>

namespace lanternix::app {
namespace {

namespace json = boost::json;

TEST(ShellHooks, TheProgramPullsTheTeamWorkspaceWhenItsWindowGainsTheFocus) {
  const ShellHooks hooks = program_hooks();
  EXPECT_TRUE(hooks.team_pull);
  EXPECT_TRUE(hooks.remote_host_start);
}

TEST(DeepLinks, RoutesAcceptedAndIgnored) {
  struct Case {
    std::string_view link;
    bool accepted;
  };
  const Case cases[] = {
      {"lanternix://approvals", true},
      {"lanternix://approvals/", true},
      {"lanternix://approvals?from=mail", true},
      {"lanternix://approval/ab-12_Z", true},
      {"lanternix://approval/x#y", true},
      {"lanternix://approval/", false},
      {"lanternix://approval/a.b", false},
      {"lanternix://approval/é", false},
      {"lanternix://settings", false},
      {"lanternix://", false},
      {"https://approvals", false},
  };
  for (const auto& c : cases) {
    auto route = link_route(c.link);
    EXPECT_EQ(route && route_accepted(*route), c.accepted) << c.link;
  }
  EXPECT_TRUE(route_accepted("approval/" + std::string(64, 'a')));
  EXPECT_FALSE(route_accepted("approval/" + std::string(65, 'a')));
}

TEST(DeepLinks, ARefusedLinkIsLoggedByItsRouteOnly) {
  EXPECT_EQ(ignored_link_log_text("lanternix://settings?token=s3cret#x"), "settings");
  EXPECT_EQ(ignored_link_log_text("lanternix://a\nb/é"), "a?b/??");
  EXPECT_EQ(ignored_link_log_text("lanternix://" + std::string(200, 'z')), std::string(80, 'z'));
  EXPECT_EQ(ignored_link_log_text("https://example.test/?password=x"),
            "(not a link of this program)");
}

TEST(DeepLinks, OnlyOneArgumentOfAConfiguredSchemeIsALink) {
  const std::vector<std::string> schemes{"lanternix"};
  using Args = std::vector<std::string>;
  EXPECT_EQ(link_in_arguments(Args{"lanternix", " LANTERNIX://approvals "}, schemes),
            "lanternix://approvals");
  EXPECT_EQ(link_in_arguments(Args{"lanternix"}, schemes), std::nullopt);
  EXPECT_EQ(link_in_arguments(Args{"lanternix", "lanternix://approvals", "x"}, schemes),
            std::nullopt);
  EXPECT_EQ(link_in_arguments(Args{"lanternix", "file:///etc/passwd"}, schemes), std::nullopt);
  EXPECT_EQ(link_in_arguments(Args{"lanternix", "not a url"}, schemes), std::nullopt);
}

TEST(DeepLinks, DesktopEntryStartsTheProgramForTheScheme) {
  const auto context = make_shell_context(embedded_assets);
  const std::string program = R"(/opt/my "odd" $dir/100%/back\slash/lanternix)";
  const auto entry = desktop_entry(context, program);
  GKeyFile* file = g_key_file_new();
  ASSERT_TRUE(
      g_key_file_load_from_data(file, entry.c_str(), entry.size(), G_KEY_FILE_NONE, nullptr));
  char* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
  char* types = g_key_file_get_string(file, "Desktop Entry", "MimeType", nullptr);
  g_key_file_free(file);
  ASSERT_NE(exec, nullptr);
  ASSERT_NE(types, nullptr);
  EXPECT_STREQ(types, "x-scheme-handler/lanternix;");
  int count = 0;
  char** argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(exec, &count, &argv, nullptr)) << exec;
  ASSERT_EQ(count, 2);
  // The percent sign is doubled so the launcher's field codes leave it as it is.
  EXPECT_EQ(argv[0], std::string(R"(/opt/my "odd" $dir/100%%/back\slash/lanternix)"));
  EXPECT_STREQ(argv[1], "%u");
  g_strfreev(argv);
  g_free(exec);
  g_free(types);
}

TEST(DesktopServices, FiltersAreReadLeniently) {
  auto filters = read_dialog_filters(
      json::parse(R"([{"name": 5, "extensions": ["csv", 7, "tsv"]}, "csv", {"name": "JSON"}])"));
  ASSERT_EQ(filters.size(), 3u);
  EXPECT_EQ(filters[0].name, "");
  EXPECT_EQ(filters[0].extensions, (std::vector<std::string>{"csv", "tsv"}));
  EXPECT_EQ(filters[1].name, "");
  EXPECT_TRUE(filters[1].extensions.empty());
  EXPECT_EQ(filters[2].name, "JSON");
  EXPECT_TRUE(read_dialog_filters(json::parse(R"({"name": "CSV"})")).empty());
  EXPECT_TRUE(read_dialog_filters(nullptr).empty());
}

TEST(DesktopServices, OnlyWebAndMailLinksOpen) {
  const std::pair<std::string_view, bool> cases[] = {
      {"https://lanternix.dev/docs", true},
      {"HTTP://example.com", true},
      {"mailto:team@example.com", true},
      {"file:///etc/passwd", false},
      {"/usr/share/applications/x.desktop", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"https:", false},
      {"http:relative", false},
  };
  for (const auto& [url, opens] : cases) {
    EXPECT_EQ(is_openable_link(url), opens) << url;
  }
}

TEST(Tray, McpLineAndLabelsFollowTheLanguage) {
  const bool was_english = core::language_is_english();
  core::set_language_english(true);
  EXPECT_EQ(mcp_status_line(json::parse(R"({"running": true, "port": 7466})")),
            "MCP running · 127.0.0.1:7466");
  EXPECT_EQ(mcp_status_line(json::parse(R"({"running": true})")), "MCP running · 127.0.0.1:null");
  EXPECT_EQ(mcp_status_line(json::parse(R"({"running": false, "error": "port in use"})")),
            "MCP not running: port in use");
  EXPECT_EQ(mcp_status_line(json::parse(R"({"running": false, "error": null})")), "MCP off");
  EXPECT_EQ(mcp_status_line(json::parse(R"({"running": "yes"})")), "MCP off");
  EXPECT_EQ(mcp_status_line(json::parse("[1]")), "MCP off");
  EXPECT_EQ(tray_label(TrayItem::check), "Check for Updates…");
  core::set_language_english(false);
  EXPECT_EQ(mcp_status_line(json::parse(R"({"running": true, "port": 7466})")),
            "MCP 运行中 · 127.0.0.1:7466");
  EXPECT_EQ(tray_label(TrayItem::quit), "退出 Lanternix");
  core::set_language_english(was_english);
}

TEST(Logging, FilterDirectivesAndColours) {
  EXPECT_EQ(parse_log_filter(std::nullopt).level, spdlog::level::warn);
  auto filter = parse_log_filter("info,mytarget=debug");
  EXPECT_EQ(filter.level, spdlog::level::info);
  EXPECT_EQ(filter.by_logger.at("mytarget"), spdlog::level::debug);
  auto partly = parse_log_filter("error, bad=loud, =info, x=trace");
  EXPECT_EQ(partly.level, spdlog::level::err);
  EXPECT_EQ(partly.by_logger.size(), 1u);
  EXPECT_EQ(partly.by_logger.at("x"), spdlog::level::trace);
  EXPECT_TRUE(log_colours(std::nullopt));
  EXPECT_TRUE(log_colours(""));
  EXPECT_FALSE(log_colours("1"));
}

TEST(PageProtocol, PolicyTableAndOrigin) {
  const auto context = make_shell_context(embedded_assets);
  const auto* page = find_asset(embedded_assets, "/index.html");
  ASSERT_NE(page, nullptr);
  auto html = asset_bytes(*page);
  ASSERT_TRUE(html);
  EXPECT_NE(html->find("<div id=\"root\">"), std::string::npos);
  const auto policy = page_policy(context, *page);
  EXPECT_TRUE(policy.starts_with("base-uri 'self'; connect-src 'self' ipc: http://ipc.localhost; "))
      << policy;
  EXPECT_NE(policy.find("frame-src 'none'"), std::string::npos);
  EXPECT_NE(policy.find("script-src 'self' 'sha256-"), std::string::npos);
  EXPECT_EQ(find_asset(embedded_assets, "/missing.js"), nullptr);
  EXPECT_NE(find_asset(embedded_assets, "/icon.png"), nullptr);
  for (const auto& asset : embedded_assets.entries) {
    EXPECT_EQ(find_asset(embedded_assets, asset.path), &asset) << asset.path;
  }
  EXPECT_EQ(content_type_for("/assets/index-x.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/lanternix.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/a.b/file"), "application/octet-stream");
  EXPECT_TRUE(is_page_address("lanternix-page://app/index.html?mock"));
  EXPECT_FALSE(is_page_address("lanternix-page://apple/index.html"));
  EXPECT_FALSE(is_page_address("https://example.com/"));
}

// Images come only from the page and data: or blob: addresses, scripts only from the page and its
// own hashes: the page shows no remote image and makes no script of its own at run time, so an
// injected https: image (a beacon) or blob: script has nothing to load through.
TEST(PageProtocol, PolicyKeepsRemoteImagesAndMadeScriptsOut) {
  const auto context = make_shell_context(embedded_assets);
  const std::map<std::string, std::string> policy(context.policy.begin(), context.policy.end());
  EXPECT_EQ(policy.at("img-src"), "'self' data: blob:");
  EXPECT_EQ(policy.at("script-src"), "'self'");
  EXPECT_EQ(policy.at("default-src"), "'self'");
  // The page tests run the page under the same policy, directive by directive.
  const auto server = base::read_file(lanternix::testing::source_root() / "ui/e2e/server.mjs");
  ASSERT_TRUE(server) << server.error();
  const auto begin = server->find("export const CSP = [");
  const auto end = server->find("].join(", begin);
  ASSERT_NE(end, std::string::npos);
  std::vector<std::string> copied;
  for (auto at = server->find('"', begin); at < end; at = server->find('"', at + 1)) {
    const auto close = server->find('"', at + 1);
    copied.push_back(server->substr(at + 1, close - at - 1));
    at = close;
  }
  std::vector<std::string> served;
  for (const auto& [name, sources] : context.policy) {
    served.push_back(name + " " + sources);
  }
  EXPECT_EQ(copied, served);
}

// The packer looks for a seed that gives every file of the build its own slot in a table twice
// the files' size; a build whose file names no seed separates cannot be packed at all.
bool some_seed_separates(const std::vector<std::string>& paths) {
  const std::size_t size = paths.size() * 2;
  for (std::uint32_t seed = 0; seed < 1000; ++seed) {
    std::vector<char> taken(size, 0);
    if (std::all_of(paths.begin(), paths.end(), [&](const std::string& path) {
          return std::exchange(taken[asset_path_hash(path, seed) % size], 1) == 0;
        })) {
      return true;
    }
  }
  return false;
}

TEST(AssetTable, ASmallSeedSeparatesTheFilesOfAnyBuild) {
  // A real build's files that no seed separated while the hash's low bits ignored the seed.
  EXPECT_TRUE(
      some_seed_separates({"/icon.png", "/assets/index-y2gykXe4.js", "/assets/mock-DKsYqpsk.js",
                           "/assets/index-D16bwfhy.css", "/assets/event-CGxoseNZ.js",
                           "/assets/core-DTn95uHw.js", "/index.html", "/lanternix.svg"}));
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::uint64_t state = 42;
  const auto name_hash = [&] {
    std::string text;
    for (int i = 0; i < 8; ++i) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      text += alphabet[(state >> 58) % alphabet.size()];
    }
    return text;
  };
  for (int build = 0; build < 300; ++build) {
    // From 4 to 19 files: table sizes that are powers of two are the hard ones.
    std::vector<std::string> paths = {"/index.html", "/icon.png", "/lanternix.svg"};
    for (int chunk = 0; chunk <= build % 16; ++chunk) {
      paths.push_back("/assets/chunk" + std::to_string(chunk) + "-" + name_hash() + ".js");
    }
    EXPECT_TRUE(some_seed_separates(paths)) << "build " << build;
  }
}

TEST(SaveGrants, RequestsNameOnlyChosenFiles) {
  EXPECT_EQ(requested_file_target("export", json::parse(R"({"path": "/tmp/a.csv"})")),
            "/tmp/a.csv");
  EXPECT_EQ(requested_file_target("export", json::parse(R"({"inline": true, "path": "/x"})")),
            std::nullopt);
  EXPECT_EQ(requested_file_target("team.audit.export", json::parse(R"({"path": 5})")), "");
  EXPECT_EQ(requested_file_target("app.state", json::parse(R"({"path": "/x"})")), std::nullopt);
  SaveGrants grants;
  grants.grant("/home/me/out.csv");
  EXPECT_TRUE(grants.granted("/home/me/out.csv"));
  EXPECT_FALSE(grants.granted("/home/me/.bashrc"));
}

TEST(EventBridge, ScriptCarriesNameAndPayload) {
  EXPECT_EQ(core_event_script("link", json::parse(R"({"url": "a\u2028b"})")),
            "window.__lanxShellEvent && window.__lanxShellEvent(\"core\", "
            "{\"name\":\"link\",\"payload\":{\"url\":\"a\\u2028b\"}});");
}

TEST(PageNotices, EachIsKeptOnceUntilThePageStarts) {
  const auto context = make_shell_context(embedded_assets);
  auto runtime = Runtime::start(1);
  ASSERT_TRUE(runtime) << runtime.error();
  Shell shell(context, **runtime, {});
  const json::object reloaded{{"kind", "viewReloaded"}};
  const json::object stopped{{"kind", "stoppedUnexpectedly"}, {"log", "/a/last-crash.log"}};
  // The view ended twice before its page ran a script, after a start that had a crash to tell.
  add_page_notice(shell, stopped);
  add_page_notice(shell, reloaded);
  add_page_notice(shell, reloaded);
  EXPECT_EQ(shell.page_notices, (std::vector<json::object>{stopped, reloaded}));
  page_notices_read(shell);
  EXPECT_TRUE(shell.page_notices.empty());
  add_page_notice(shell, reloaded);
  EXPECT_EQ(shell.page_notices, std::vector<json::object>{reloaded});
}

TEST(CoreSlot, OneRestartPerFailureAndWaitersSeeTheOutcome) {
  CoreSlot slot;
  EXPECT_FALSE(slot.restart_if_failed());
  slot.set_failed("disk full");
  EXPECT_TRUE(slot.restart_if_failed());
  EXPECT_FALSE(slot.restart_if_failed()); // a second request finds the boot already restarted

  boost::asio::io_context io;
  auto waiting = boost::asio::co_spawn(io, slot.settled(), boost::asio::use_future);
  io.run_for(std::chrono::milliseconds(20));
  slot.set_failed("still full");
  io.restart();
  io.run();
  auto outcome = waiting.get();
  ASSERT_TRUE(std::holds_alternative<Failed>(outcome));
  EXPECT_EQ(std::get<Failed>(outcome).text, "still full");

  slot.close();
  EXPECT_TRUE(std::holds_alternative<Closed>(slot.get()));
  slot.set_failed("late");
  EXPECT_TRUE(std::holds_alternative<Closed>(slot.get()));
  EXPECT_EQ(slot.ready(), nullptr);
}

// Closing the GUI queue is for good, so it runs in a child process of its own.
TEST(GuiQueue, WorkForAnEndedLoopFailsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    // This thread owns the GUI context but runs no loop: queued work waits until the loop's
    // end drops it.
    g_main_context_acquire(g_main_context_default());
    std::string waited;
    std::thread waiter([&waited] {
      try {
        run_on_gui([] { return 1; });
        waited = "ran";
      } catch (const GuiClosed&) {
        waited = "failed";
      }
    });
    // The work is queued before the close (the loop then has a source pending) and dropped by
    // it: the waiter fails; it never waits for a loop that is gone. Work posted after the close
    // fails at once.
    while (g_main_context_pending(g_main_context_default()) == FALSE) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close_gui_queue();
    waiter.join();
    bool later_failed = false;
    try {
      std::thread([&later_failed] {
        try {
          run_on_gui([] { return 2; });
        } catch (const GuiClosed&) {
          later_failed = true;
        }
      }).join();
    } catch (...) {
    }
    const bool ok = waited == "failed" && later_failed && !post_to_gui([] {});
    std::cerr << (ok ? "queue ok" : "queue wrong: " + waited) << "\n";
    std::_Exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "queue ok");
}

} // namespace
} // namespace lanternix::app
