// "agent.file": the files of a conversation's folder and nothing else, whatever path, link or id
// the caller names; what each action answers; the size limits of previews and downloads.
#include "core/agent/agent_file.hpp"
#include "core/agent/chat_folder.hpp"
#include "core/tests/core_fixture.hpp"

#include <fstream>
#include <sys/stat.h>

namespace lanternix::core::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The desktop as the file requests see it: what was opened and shown, and the user's answer to
// the save dialog.
class FileDesktop : public FakeDesktop {
public:
  // A test sets `destination` to play the user's answer. The arguments are stored before it is
  // returned, so they can be checked even after a cancelled dialog.
  std::optional<std::string> save_dialog(std::string_view name,
                                         const json::value& filters) override {
    asked_name = name;
    asked_filters = filters;
    return destination;
  }
  // The path is recorded before `failure` is looked at, so `opened` lists attempts, the failed
  // ones included; `reveal` works the same way with `revealed`.
  std::expected<void, std::string> open_path(std::string_view path) override {
    opened.emplace_back(path);
    return failure ? std::unexpected(*failure) : std::expected<void, std::string>();
  }
  std::expected<void, std::string> reveal(std::string_view path) override {
    revealed.emplace_back(path);
    return failure ? std::unexpected(*failure) : std::expected<void, std::string>();
  }

  // Empty, the state each test starts in, stands for a cancelled save dialog.
  std::optional<std::string> destination;
  // While set, it is the error text of both open_path and reveal; the save dialog does not look at
  // it.
  std::optional<std::string> failure;
  std::string asked_name;
  json::value asked_filters;
  std::vector<std::string> opened;
  std::vector<std::string> revealed;
};

struct AgentFile : CoreFixture {
  AgentFile() {
    // The core's desktop is replaced before any call, so that every open, reveal or save in these
    // tests lands in `files`.
    core->desktop = files;
    set_language_english(true);
    // Two conversations get sibling folders in one data folder, so "../other-tab/..." from the
    // first is a real path to a file of the second.
    folder = chat_folder(core->data_dir, "ask:ws1:abc").value();
    other = chat_folder(core->data_dir, "other-tab").value();
    fs::create_directories(folder / "outputs");
    fs::create_directories(other / "outputs");
    // Eight bytes, which the download test expects back as the size 8 and the text JVBERi0xLjQ=.
    write(folder / "outputs" / "report.pdf", "%PDF-1.4");
    // The upper-case extension is on purpose. The six bytes 89 50 4E 47 0D 0A make exactly eight
    // base64 characters, iVBORw0K, without padding.
    write(folder / "outputs" / "chart.PNG", "\x89PNG\r\n");
    write(other / "outputs" / "a.csv", "secret,1\n");
    write(dir.path() / "outside.txt", "elsewhere");
    // By its own path the link lies inside the conversation's folder; only resolving it shows that
    // the file belongs to the other one.
    fs::create_symlink(other / "outputs" / "a.csv", folder / "outputs" / "leak.csv");
  }

  // Opening truncates what was there, and the temporary stream closes at the end of the statement,
  // so the bytes are in the file when this returns.
  static void write(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // A file of `size` bytes that takes no room on disk.
  static void sparse(const fs::path& path, std::uintmax_t size) {
    std::ofstream(path, std::ios::binary).flush();
    // Growing the empty file adds bytes that read as zero, so its base64 starts with AAAA: three
    // zero bytes give four times the letter A.
    fs::resize_file(path, size);
  }

  // The tab is fixed to the conversation that owns `folder`; cases with another tab or malformed
  // parameters use `call` directly.
  std::string file(const std::string& path, const std::string& action) {
    return call("agent.file", R"({"tabId":"ask:ws1:abc","path":)" + json_quoted(path) +
                                  R"(,"action":)" + json_quoted(action) + "}");
  }

  // Initialised before the constructor's body runs, which hands the same object to the core; the
  // tests then read through this pointer what the core did.
  std::shared_ptr<FileDesktop> files = std::make_shared<FileDesktop>();
  fs::path folder;
  fs::path other;
};

// What follows the last dot decides, in either case of letters. In "v1.2/README" that is
// "2/README", no known extension, and "archive.tar.gz" counts as "gz", so both get the general
// binary type.
TEST(MimeForName, TheLastExtensionOfTheWholeTextCounts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"data.NDJSON", "application/json"},
      {"outputs/chart.PNG", "image/png"},
      {"photo.jpeg", "image/jpeg"},
      {"book.xlsm", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"notes.md", "text/plain"},
      {"README", "application/octet-stream"},
      {"v1.2/README", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
  };
  for (const auto& [name, mime] : cases) {
    EXPECT_EQ(mime_for_name(name), mime) << name;
  }
}

TEST_F(AgentFile, OnlyRegularFilesOfTheConversationAreServed) {
  const std::string gone = R"({"error":{"code":"not_found","message":"The file is gone"}})";
  const std::string not_ours =
      R"({"error":{"code":"bad_request","message":"not a file of this conversation"}})";
  struct Case {
    std::string params;
    std::string answer;
  };
  // A missing file is "gone" wherever the path points, and an existing one outside the folder is
  // "not ours": compare none.csv with a.csv. A directory or an empty path names no regular file.
  // In the last case the path would reach the real report if the tab id ".." were taken as a step
  // up from the agent folder.
  const std::vector<Case> cases = {
      {R"({"path":"outputs/report.pdf"})",
       R"({"error":{"code":"bad_request","message":"missing tabId"}})"},
      {R"({"tabId":"ask:ws1:abc","path":7})",
       R"({"error":{"code":"bad_request","message":"missing path"}})"},
      {R"({"tabId":"ask:ws1:abc","path":"../other-tab/outputs/a.csv"})", not_ours},
      {R"({"tabId":"ask:ws1:abc","path":"../other-tab/outputs/none.csv"})", gone},
      {R"({"tabId":"ask:ws1:abc","path":)" + json_quoted((dir.path() / "outside.txt").string()) +
           "}",
       not_ours},
      {R"({"tabId":"ask:ws1:abc","path":"/nowhere/at/all.txt"})", gone},
      {R"({"tabId":"ask:ws1:abc","path":"outputs/leak.csv"})", not_ours},
      {R"({"tabId":"ask:ws1:abc","path":"outputs"})", not_ours},
      {R"({"tabId":"ask:ws1:abc","path":""})", not_ours},
      {R"({"tabId":"ask:ws1:abc","path":"outputs/report.pdf","action":"delete"})",
       R"({"error":{"code":"bad_request","message":"unknown action delete"}})"},
      {R"({"tabId":"ask:ws1:abc","path":"outputs/report.pdf","action":"read"})",
       R"({"error":{"code":"bad_request","message":"not a previewable image"}})"},
      {R"({"tabId":"ask:ws1:abc","path":"outputs/chart.PNG","action":"read"})",
       R"({"result":{"dataUrl":"data:image/png;base64,iVBORw0K"}})"},
      {R"({"tabId":"never-used","path":"outputs/report.pdf"})", gone},
      {R"({"tabId":"..","path":"agent/ask_ws1_abc/outputs/report.pdf"})", gone},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(call("agent.file", each.params), each.answer) << each.params;
  }
  // Nothing reached the desktop, and nothing in the folders changed.
  EXPECT_TRUE(files->opened.empty());
  // The link's target is still in place after the refused request for leak.csv.
  EXPECT_TRUE(fs::exists(other / "outputs" / "a.csv"));

  // Only the message follows the language; the code "not_found" stays the same for callers that
  // test it.
  set_language_english(false);
  EXPECT_EQ(file("outputs/none.csv", "open"),
            R"({"error":{"code":"not_found","message":"文件不在了"}})");
}

TEST_F(AgentFile, EachActionAnswersItsOwnWay) {
  // Resolved here as well, so that the comparison holds when the temporary folder is itself
  // reached through a link.
  const std::string canonical = fs::canonical(folder / "outputs" / "report.pdf").string();

  // Open (also without an action or with one that is not a text) and reveal hand over the
  // canonical path.
  EXPECT_EQ(
      call("agent.file", R"({"tabId":"ask:ws1:abc","path":"./outputs/../outputs/report.pdf"})"),
      R"({"result":{}})");
  EXPECT_EQ(call("agent.file", R"({"tabId":"ask:ws1:abc","path":"outputs/report.pdf","action":1})"),
            R"({"result":{}})");
  EXPECT_EQ(file("outputs/report.pdf", "reveal"), R"({"result":{}})");
  // Two entries for the two calls above that open; the reveal went to its own list.
  EXPECT_EQ(files->opened, (std::vector<std::string>{canonical, canonical}));
  EXPECT_EQ(files->revealed, (std::vector<std::string>{canonical}));
  // Stays set for the rest of the test; the save below still succeeds with it.
  files->failure = "no file manager";
  EXPECT_EQ(file("outputs/report.pdf", "reveal"),
            R"({"error":{"code":"internal","message":"no file manager"}})");

  // Save: a cancelled dialog copies nothing; a chosen place gets the file, replacing what is there.
  const fs::path copy = dir.path() / "copy.pdf";
  // `destination` is still empty here, so the dialog counts as cancelled and the answer is null,
  // not an error.
  EXPECT_EQ(file("outputs/report.pdf", "save"), R"({"result":{"saved":null}})");
  EXPECT_EQ(files->asked_name, "report.pdf");
  EXPECT_EQ(files->asked_filters, json::array());
  EXPECT_FALSE(fs::exists(copy));
  // 24 bytes against the report's 8: a copy that wrote over the old file without cutting it would
  // leave a tail, and the comparison below would fail.
  write(copy, "older and longer content");
  files->destination = copy.string();
  EXPECT_EQ(file("outputs/report.pdf", "save"),
            R"({"result":{"saved":)" + json_quoted(copy.string()) + "}}");
  std::ifstream copied(copy, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "%PDF-1.4");
  // The folder does not exist, so the copy cannot be made. Only the error's code is compared, not
  // its message.
  files->destination = (dir.path() / "no-such-folder" / "x.pdf").string();
  EXPECT_TRUE(file("outputs/report.pdf", "save").starts_with(R"({"error":{"code":"internal")"));

  // Download: the name, type, length and content.
  EXPECT_EQ(file("outputs/report.pdf", "download"),
            R"({"result":{"name":"report.pdf","mime":"application/pdf","size":8,)"
            R"("data":"JVBERi0xLjQ="}})");
}

TEST_F(AgentFile, PreviewsAndDownloadsStopAtTheirLimits) {
  // 8 MiB is 8 * 1024 * 1024 = 8,388,608 bytes: this file is one byte over and the next one
  // exactly at the limit, which is still allowed. Over it, an image gets the same answer as a file
  // that is no image.
  sparse(folder / "outputs" / "big.png", 8'388'609);
  sparse(folder / "outputs" / "edge.png", 8'388'608);
  EXPECT_EQ(file("outputs/big.png", "read"),
            R"({"error":{"code":"bad_request","message":"not a previewable image"}})");
  // The answer is taken as a value and checked by field, as its data URL holds more than eleven
  // million characters.
  auto edge = call_raw("agent.file",
                       R"({"tabId":"ask:ws1:abc","path":"outputs/edge.png","action":"read"})");
  ASSERT_TRUE(edge) << edge.error().message;
  EXPECT_TRUE(edge->at("dataUrl").as_string().starts_with("data:image/png;base64,AAAA"));

  // One byte over 48 * 1024 * 1024 = 50,331,648; the message still gives the size as 48 MB.
  sparse(folder / "outputs" / "huge.bin", 50'331'649);
  EXPECT_EQ(
      file("outputs/huge.bin", "download"),
      R"({"error":{"code":"too_large","message":"The file is 48 MB, too large to send to the tablet"}})");
  sparse(folder / "outputs" / "most.bin", 50'331'648);
  auto most = call_raw("agent.file",
                       R"({"tabId":"ask:ws1:abc","path":"outputs/most.bin","action":"download"})");
  ASSERT_TRUE(most) << most.error().message;
  EXPECT_EQ(most->at("size"), 50'331'648);
  EXPECT_EQ(most->at("mime"), "application/octet-stream");
  // 50,331,648 divides by three without a rest, so the base64 has no padding: 16,777,216 groups of
  // four characters, 67,108,864 in all.
  EXPECT_EQ(most->at("data").as_string().size(), 50'331'648u / 3 * 4);
}

} // namespace
} // namespace lanternix::core::test
