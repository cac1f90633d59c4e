/*
 * Turns the text of a plan into a manifest: read_plan checks the JSON, then make_model_set walks
 * the plan's files in order. Each file is first identified by length and digest, then gets its
 * parts from an older manifest that holds it, from packing its bytes, or from the plan's sizes
 * alone. A file's position in the plan goes into the names of its new parts, so the order of files
 * matters, and a last pass refuses a name used twice. Errors travel as text and the first one ends
 * the work, while parts already written to the site stay there.
 */
#include "speech-kit/release/model_set.hpp"

#include "base/files.hpp"
#include "speech-kit/digest.hpp"
#include "speech-kit/store.hpp"

#include <algorithm>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <fstream>
#include <set>
#include <zlib.h>

namespace lanternix::speech::release {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// An absent key and a value of another type give the same error. An empty string passes, so the
// callers test the set name and the paths for emptiness themselves.
std::expected<std::string, std::string> text_of(const json::object& record, std::string_view key,
                                                std::string_view what) {
  const auto* value = record.if_contains(key);
  if (value == nullptr || !value->is_string()) {
    return std::unexpected(fmt::format("{} needs the text \"{}\"", what, key));
  }
  return std::string(value->get_string());
}

// Absence is no error here but an empty optional; whether a count is needed is decided in
// identity_of. A key that is present must hold a whole number that fits: null, -1 and 3.5 are
// errors.
std::expected<std::optional<std::uint64_t>, std::string>
count_of(const json::object& record, std::string_view key, std::string_view what) {
  const auto* value = record.if_contains(key);
  if (value == nullptr) {
    return std::nullopt;
  }
  boost::system::error_code error;
  const auto count = value->to_number<std::uint64_t>(error);
  if (error) {
    return std::unexpected(fmt::format("\"{}\" of {} is not a byte count", key, what));
  }
  return count;
}

// The pointer leads into the parsed JSON, so it holds only while that value lives; read_plan keeps
// it until it returns.
std::expected<const json::array*, std::string> list_of(const json::object& record,
                                                       std::string_view key) {
  const auto* value = record.if_contains(key);
  if (value == nullptr || !value->is_array()) {
    return std::unexpected(fmt::format("the plan needs the list \"{}\"", key));
  }
  return &value->get_array();
}

std::expected<PlanFile, std::string> plan_file(const json::value& value, std::size_t position) {
  const std::string what = fmt::format("file {}", position);
  if (!value.is_object()) {
    return std::unexpected(what + " is not an object");
  }
  const auto& record = value.get_object();
  auto path = text_of(record, "path", what);
  auto size = count_of(record, "size", what);
  auto packed = count_of(record, "packed", what);
  if (!path || !size || !packed) {
    return std::unexpected(!path ? path.error() : !size ? size.error() : packed.error());
  }
  // The path is later joined to the model folder, where an absolute path would replace the folder
  // and ".." would climb out of it. Whole steps are compared, so "model/../x" is refused while a
  // name such as "a..b" passes.
  const fs::path relative(*path);
  if (path->empty() || relative.is_absolute() ||
      std::any_of(relative.begin(), relative.end(),
                  [](const fs::path& step) { return step == ".." || step == "."; })) {
    return std::unexpected(
        fmt::format("{} has the path \"{}\", which is not inside the set", what, *path));
  }
  return PlanFile{std::move(*path), *size, *packed};
}

std::expected<ModelLicense, std::string> plan_license(const json::value& value,
                                                      std::size_t position) {
  const std::string what = fmt::format("licence {}", position);
  if (!value.is_object()) {
    return std::unexpected(what + " is not an object");
  }
  const auto& record = value.get_object();
  ModelLicense license;
  // Pairs each key with the field it fills, so the four texts share one check and the first one
  // missing ends the reading.
  for (auto [key, slot] :
       {std::pair{"covers", &license.covers}, std::pair{"model", &license.model},
        std::pair{"license", &license.license}, std::pair{"source", &license.source}}) {
    auto text = text_of(record, key, what);
    if (!text) {
      return std::unexpected(text.error());
    }
    *slot = std::move(*text);
  }
  return license;
}

// The file of an older set with the same content: the same length and digest. An outline knows
// no digests, so there the path must be the same too.
std::optional<std::pair<const SetFile*, const Manifest*>>
published_before(const std::vector<Manifest>& older, const SetFile& file) {
  // The first match wins, so with the newest set first its parts are preferred. The pointers
  // returned lead into the caller's list of older sets, which must outlive them.
  for (const auto& manifest : older) {
    for (const auto& candidate : manifest.files) {
      // Two outline files both have an empty digest, which would make them equal by length alone;
      // the path then has to decide. A measured file does not match an outline's entry, since one
      // digest is empty and the other is not.
      if (candidate.size == file.size && candidate.sha256 == file.sha256 &&
          (!file.sha256.empty() || candidate.path == file.path)) {
        return std::pair{&candidate, &manifest};
      }
    }
  }
  return std::nullopt;
}

// Rounds up: 9000 bytes in parts of 4096 give 13095 / 4096 = 3. The part size must not be 0, which
// make_model_set checks before it gets here.
std::uint64_t part_count(std::uint64_t size, std::uint64_t part_size) {
  // An empty file still has one (empty) part, so that the download makes it.
  return size == 0 ? 1 : (size + part_size - 1) / part_size;
}

// Sizes only: the packed bytes are shared out by unpacked size, since only the file's total is
// known.
std::vector<Part> outline_parts(const SetFile& file, std::uint64_t packed, std::size_t position,
                                std::uint64_t part_size) {
  std::vector<Part> parts;
  const std::uint64_t count = part_count(file.size, part_size);
  std::uint64_t packed_left = packed;
  for (std::uint64_t i = 0; i < count; ++i) {
    Part part;
    part.name = part_name(position, i);
    part.offset = i * part_size;
    part.size = std::min(part_size, file.size - part.offset);
    // The shares are rounded down and the last part takes what is left, so they add up to the
    // total: 10 bytes in parts of 4 with 7 packed give 2, 2 and 3. An empty file's single part is
    // also its last, so the division by its size 0 is not reached.
    part.packed = i + 1 == count ? packed_left : packed * part.size / file.size;
    packed_left -= part.packed;
    parts.push_back(std::move(part));
  }
  return parts;
}

// The file as the plan names it, measured: its length and digest (none in an outline).
std::expected<SetFile, std::string> identity_of(const PlanFile& planned, const Options& options) {
  if (!options.files) {
    // The packed count is not part of the result, but it is demanded here because make_model_set
    // later hands it to outline_parts without another test.
    if (!planned.size || !planned.packed) {
      return std::unexpected(fmt::format(
          "without the model files the plan needs the size and packed bytes of {}", planned.path));
    }
    return SetFile{planned.path, *planned.size, {}, {}};
  }
  const fs::path source = *options.files / planned.path;
  std::error_code error;
  if (!fs::is_regular_file(source, error)) {
    return std::unexpected(fmt::format("{} is not a file", source.string()));
  }
  const std::uint64_t size = fs::file_size(source, error);
  if (error) {
    return std::unexpected(fmt::format("{}: {}", source.string(), error.message()));
  }
  // A size in the plan is optional when the files are there, but if given it must agree, which
  // catches a wrong file before the time is spent on its digest.
  if (planned.size && *planned.size != size) {
    return std::unexpected(fmt::format("{} has {} bytes where the plan says {}", source.string(),
                                       size, *planned.size));
  }
  auto digest = file_sha256(source);
  if (!digest) {
    return std::unexpected(fmt::format("{}: {}", source.string(), digest.error()));
  }
  return SetFile{planned.path, size, std::move(*digest), {}};
}

// The file's parts packed and, when there is a site, written to it.
std::expected<std::vector<Part>, std::string> packed_parts(const SetFile& file,
                                                           std::size_t position,
                                                           const std::string& set,
                                                           const Options& options) {
  // Needs options.files to be set; make_model_set calls this only in that case.
  const fs::path source = *options.files / file.path;
  const fs::path folder = options.site ? *options.site / set : fs::path();
  if (options.site) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
      return std::unexpected(fmt::format("{}: {}", folder.string(), error.message()));
    }
  }
  // A failed opening is not tested here: the first read then fails too, even the read of no bytes
  // for an empty file.
  std::ifstream in(source, std::ios::binary);
  std::vector<Part> parts;
  std::string slice;
  const std::uint64_t count = part_count(file.size, options.part_size);
  for (std::uint64_t i = 0; i < count; ++i) {
    Part part;
    part.name = part_name(position, i);
    part.offset = i * options.part_size;
    part.size = std::min(options.part_size, file.size - part.offset);
    slice.resize(part.size);
    // The parts follow each other without gaps, so reading on gives each its offset without
    // seeking. A file that has become shorter since it was measured ends in this error.
    if (!in.read(slice.data(), static_cast<std::streamsize>(slice.size()))) {
      return std::unexpected(fmt::format("{} could not be read", source.string()));
    }
    // Packed even without a site, because the manifest needs the packed length and digest.
    PackedSlice packed = pack_slice(slice);
    part.sha256 = std::move(packed.sha256);
    part.packed = packed.gzip.size();
    part.packed_sha256 = std::move(packed.packed_sha256);
    if (options.site) {
      // Served to anyone who asks, so readable by the web server.
      if (auto written = base::write_file_atomic(folder / part.name, packed.gzip, 0644); !written) {
        return std::unexpected(
            fmt::format("{}: {}", (folder / part.name).string(), written.error()));
      }
    }
    parts.push_back(std::move(part));
  }
  return parts;
}

} // namespace

// Both positions count from 0 and are padded to two digits, so file 1, part 2 is "01-02.gz".
// Larger numbers simply grow wider, and the hyphen keeps the two apart.
std::string part_name(std::size_t file_position, std::size_t part_position) {
  return fmt::format("{:02}-{:02}.gz", file_position, part_position);
}

PackedSlice pack_slice(std::string_view bytes) {
  z_stream stream{};
  // The gzip wrapper that zlib writes by itself holds no name and the time 0.
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The bound is asked for after the set-up because it depends on the chosen settings. With that
  // much room a single deflate call can finish the stream.
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 64, '\0');
  // The cast only satisfies zlib's older signature; deflate reads its input and does not write to
  // it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  PackedSlice packed{sha256_hex(bytes), std::move(out), {}};
  // Taken from packed.gzip because the bytes have been moved out of the local string by now.
  packed.packed_sha256 = sha256_hex(packed.gzip);
  return packed;
}

std::expected<Plan, std::string> read_plan(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) {
    return std::unexpected("the plan is not JSON: " + parsed.error());
  }
  if (!parsed->is_object()) {
    return std::unexpected("the plan is not an object");
  }
  const auto& record = parsed->get_object();
  Plan plan;
  auto set = text_of(record, "set", "the plan");
  auto created = text_of(record, "created", "the plan");
  auto files = list_of(record, "files");
  auto licenses = list_of(record, "licenses");
  if (!set || !created || !files || !licenses) {
    return std::unexpected(!set       ? set.error()
                           : !created ? created.error()
                           : !files   ? files.error()
                                      : licenses.error());
  }
  // The name becomes one folder directly below the site, so it must be a single step that stays
  // there.
  if (set->empty() || set->find('/') != std::string::npos || *set == "." || *set == "..") {
    return std::unexpected(fmt::format("\"{}\" cannot name a set's folder", *set));
  }
  plan.set = std::move(*set);
  plan.created = std::move(*created);
  for (std::size_t i = 0; i < (*files)->size(); ++i) {
    auto file = plan_file((**files)[i], i);
    if (!file) {
      return std::unexpected(file.error());
    }
    plan.files.push_back(std::move(*file));
  }
  for (std::size_t i = 0; i < (*licenses)->size(); ++i) {
    auto license = plan_license((**licenses)[i], i);
    if (!license) {
      return std::unexpected(license.error());
    }
    plan.licenses.push_back(std::move(*license));
  }
  return plan;
}

std::expected<Manifest, std::string> make_model_set(const Plan& plan, const Options& options) {
  if (options.part_size == 0) {
    return std::unexpected("the part size must be at least one byte");
  }
  // Both totals start at 0 and grow with each file in the loop.
  Manifest manifest{plan.set, plan.created, 0, 0, {}, plan.licenses};
  for (std::size_t position = 0; position < plan.files.size(); ++position) {
    const PlanFile& planned = plan.files[position];
    auto file = identity_of(planned, options);
    if (!file) {
      return std::unexpected(file.error());
    }
    if (const auto before = published_before(options.older, *file)) {
      // The site keeps these parts in the older set's folder.
      const auto& [unchanged, older] = *before;
      // Names, offsets and sizes are taken over as they are, even if this run uses another part
      // size, since they describe files that already lie on the site.
      file->parts = unchanged->parts;
      for (auto& part : file->parts) {
        // A part that the older set had itself borrowed keeps its first owner: if t-2 lists a part
        // of t-1, a set made from t-2 still names t-1.
        part.set = part.set.value_or(older->set);
      }
    } else if (options.files) {
      auto parts = packed_parts(*file, position, plan.set, options);
      if (!parts) {
        return std::unexpected(parts.error());
      }
      file->parts = std::move(*parts);
    } else {
      file->parts = outline_parts(*file, *planned.packed, position, options.part_size);
    }
    // Borrowed parts count as well, so the totals describe the whole set and not just what is new
    // on the site.
    manifest.size += file->size;
    for (const auto& part : file->parts) {
      manifest.packed += part.packed;
    }
    manifest.files.push_back(std::move(*file));
  }
  // The download keeps its progress by part name, so a name means one part.
  std::set<std::string> names;
  // If an unchanged file moves from place 0 to place 1, it keeps "00-00.gz" while a newly packed
  // file at place 0 gets the same name. Two files that match the same older file collide too.
  for (const auto& file : manifest.files) {
    for (const auto& part : file.parts) {
      if (!names.insert(part.name).second) {
        return std::unexpected(fmt::format(
            "two parts are named {}: keep an unchanged file at its place in the older set",
            part.name));
      }
    }
  }
  return manifest;
}

} // namespace lanternix::speech::release
