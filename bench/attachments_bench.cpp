// Workbook previews: how long the preview of a 50 MB xlsx takes, and its peak memory.
//
// The workbook (one sheet of random numbers, shared strings and dates, about 50 MB zipped) is
// written once to a cache file by this program itself. Time: wall time of `workbook_csv_text`
// over the file's bytes already in memory, three runs. Memory: a fresh process (this program
// started again with --preview-once under GNU time, so that none of this process's pages count) reads the file
// and previews it once; its peak resident size (ru_maxrss, the file's own bytes included) is
// reported next to the file size. The goals: under 3 s, under 4× the file size.

#include "agent/attachments/previews.hpp"
#include "bench/child_run.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <random>
#include <string>
#include <zip.h>

namespace {

namespace attachments = lanternix::agent::attachments;

const std::filesystem::path cache = "/tmp/lanternix-bench-50mb.xlsx";
constexpr std::uintmax_t wanted_bytes = 50u << 20;

std::string column_name(unsigned c) {
  std::string name;
  for (++c; c > 0; c = (c - 1) / 26) {
    name.insert(name.begin(), static_cast<char>('A' + (c - 1) % 26));
  }
  return name;
}

bool add_member(zip_t* archive, const char* name, std::string& text) {
  zip_source_t* source = zip_source_buffer(archive, text.data(), text.size(), 0);
  return source && zip_file_add(archive, name, source, ZIP_FL_OVERWRITE) >= 0;
}

// Rows until the zipped size reaches the goal, estimated from a first try.
void write_workbook(std::uint64_t rows) {
  std::mt19937_64 random(42);
  std::uniform_real_distribution<double> price(0, 100000);
  std::uniform_int_distribution<int> word(0, 999);
  std::string sheet = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet xmlns=\"http://schemas."
                      "openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
  for (std::uint64_t r = 1; r <= rows; ++r) {
    sheet += fmt::format("<row r=\"{}\">", r);
    sheet += fmt::format("<c r=\"A{0}\"><v>{0}</v></c>", r);
    sheet += fmt::format("<c r=\"B{}\" t=\"s\"><v>{}</v></c>", r, word(random));
    for (unsigned c = 2; c < 8; ++c) {
      sheet += fmt::format("<c r=\"{}{}\"><v>{}</v></c>", column_name(c), r, price(random));
    }
    sheet += fmt::format("<c r=\"I{}\" s=\"1\"><v>{}</v></c></row>", r, 45000 + r % 1000 + 0.5);
  }
  sheet += "</sheetData></worksheet>";
  std::string strings = "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
  for (int i = 0; i < 1000; ++i) {
    strings += fmt::format("<si><t>product name {}</t></si>", i);
  }
  strings += "</sst>";
  std::string workbook =
      "<workbook xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
      "<sheets><sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
  std::string rels =
      "<Relationships><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/"
      "officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
      "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
      "relationships/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>";
  int error = 0;
  std::filesystem::remove(cache);
  zip_t* archive = zip_open(cache.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive || !add_member(archive, "xl/workbook.xml", workbook) ||
      !add_member(archive, "xl/_rels/workbook.xml.rels", rels) ||
      !add_member(archive, "xl/sharedStrings.xml", strings) ||
      !add_member(archive, "xl/worksheets/sheet1.xml", sheet) || zip_close(archive) != 0) {
    std::fprintf(stderr, "cannot write %s\n", cache.c_str());
    std::exit(1);
  }
}

// The file's bytes in one buffer, as an attachment's decoded bytes are held.
std::string read_file() {
  std::string bytes(std::filesystem::file_size(cache), '\0');
  std::ifstream in(cache, std::ios::binary);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void ensure_workbook() {
  if (std::filesystem::exists(cache) && std::filesystem::file_size(cache) >= wanted_bytes) {
    return;
  }
  write_workbook(20'000);
  const auto sample = std::filesystem::file_size(cache);
  write_workbook(20'000 * wanted_bytes / sample + 1000);
}

// What the fresh process does: one preview of the cached file.
int preview_once() {
  const std::string bytes = read_file();
  return attachments::workbook_csv_text("bench.xlsx", bytes) ? 0 : 2;
}

constexpr std::string_view preview_flag = "--preview-once";

// Peak resident memory of a fresh process that reads and previews the file once, in bytes.
long child_peak_bytes() {
  const lanternix::bench::ChildRun run = lanternix::bench::run_child(
      {std::filesystem::read_symlink("/proc/self/exe").string(),
       {std::string(preview_flag)},
       {},
       std::nullopt});
  if (!run.ok) {
    std::fprintf(stderr, "the preview child failed\n");
    return -1;
  }
  return run.peak_kib * 1024;
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 2 && argv[1] == preview_flag) {
    return preview_once();
  }
  ensure_workbook();
  const std::string bytes = read_file();
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("xlsx_preview_50MB",
                               [&](benchmark::State& state) {
                                 for (auto _ : state) {
                                   auto text = attachments::workbook_csv_text("bench.xlsx", bytes);
                                   benchmark::DoNotOptimize(text);
                                 }
                                 state.counters["file_MB"] =
                                     static_cast<double>(bytes.size()) / (1 << 20);
                               })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const long peak = child_peak_bytes();
  std::printf("file %.1f MB; peak memory of one preview %.1f MB (%.2fx the file)\n",
              static_cast<double>(bytes.size()) / (1 << 20), static_cast<double>(peak) / (1 << 20),
              static_cast<double>(peak) / static_cast<double>(bytes.size()));
  return 0;
}
