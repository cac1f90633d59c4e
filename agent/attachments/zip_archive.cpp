/*
 * Unpacks members of an in-memory zip through libzip in chunks of at most 64 KiB and charges every
 * chunk to one budget for the archive. open sets up the libzip handle, read does the unpacking and
 * accounting, and read_all is read with a collecting callback. The budget is never refilled, so
 * reading the same member twice is charged twice.
 */
#include "agent/attachments/zip_archive.hpp"

#include <fmt/format.h>
#include <zip.h>

namespace lanternix::agent::attachments {

struct ZipArchive::Impl {
  zip_t* archive = nullptr;
  std::uint64_t budget = 0;
  std::uint64_t initial = 0;
  ~Impl() {
    if (archive) {
      zip_discard(archive);
    }
  }
};

std::unique_ptr<ZipArchive> ZipArchive::open(std::string_view bytes, std::uint64_t unpack_budget) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. It reads from these bytes without copying them, so
  // they must outlive the ZipArchive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_error_fini(&error);
  if (!source) {
    return nullptr;
  }
  zip_error_init(&error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (!archive) {
    // A successful open takes over the source; only after a failed one must it be freed here.
    zip_source_free(source);
    return nullptr;
  }
  std::unique_ptr<ZipArchive> zip(new ZipArchive());
  zip->impl_ = std::make_unique<Impl>();
  zip->impl_->archive = archive;
  zip->impl_->budget = unpack_budget;
  zip->impl_->initial = unpack_budget;
  return zip;
}

ZipArchive::~ZipArchive() = default;

bool ZipArchive::has(const std::string& name) const {
  return zip_name_locate(impl_->archive, name.c_str(), 0) >= 0;
}

std::expected<void, std::string>
ZipArchive::read(const std::string& name, const std::function<bool(std::string_view)>& chunk) {
  zip_file_t* file = zip_fopen(impl_->archive, name.c_str(), 0);
  if (!file) {
    return std::unexpected(fmt::format("I/O error: cannot open {}", name));
  }
  std::string buffer(1 << 16, '\0');
  std::expected<void, std::string> result;
  while (true) {
    const zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
    if (n < 0) {
      result = std::unexpected(fmt::format("I/O error: {}: {}", name,
                                           zip_error_strerror(zip_file_get_error(file))));
      break;
    }
    if (n == 0) {
      break;
    }
    // Checked before the chunk is passed on, so the callback never gets bytes past the budget.
    // With 100000 left, a full chunk of 65536 leaves 34464 and a second full one fails; a chunk of
    // exactly the remaining size still passes.
    if (static_cast<std::uint64_t>(n) > impl_->budget) {
      result = std::unexpected(fmt::format(
          "I/O error: the workbook unpacks to more than {} MiB", impl_->initial >> 20));
      break;
    }
    impl_->budget -= static_cast<std::uint64_t>(n);
    // An early stop by the callback counts as success, and what was not unpacked is not charged.
    if (!chunk(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      break;
    }
  }
  zip_fclose(file);
  return result;
}

std::expected<std::string, std::string> ZipArchive::read_all(const std::string& name) {
  std::string whole;
  auto done = read(name, [&](std::string_view piece) {
    whole.append(piece);
    return true;
  });
  if (!done) {
    return std::unexpected(done.error());
  }
  return whole;
}

} // namespace lanternix::agent::attachments
