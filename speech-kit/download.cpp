/*
 * Brings a model set into the speech directory under a file lock, in an order that lets the next
 * run take up an interrupted one. download_set waits for the lock and hands it to a RunLock;
 * run_locked then links or copies files of older sets, checks the disk space, fetches and unpacks
 * the rest, verifies the result and renames it into place. The steps share a PartialState, saved
 * to state.json as parts are finished, and the list hashed, which names the files whose contents
 * need no further digest in final_check.
 */
#include "speech-kit/download.hpp"

#include "base/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <future>
#include <sys/file.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace lanternix::speech {

namespace fs = std::filesystem;

namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

DownloadError save_error(const std::string& text) {
  return {DownloadError::Kind::Save, text};
}

// Holds .lock for the run; releases it and clears the run's traces when it goes.
class RunLock {
public:
  RunLock(ModelStore& store, int fd) : store_(store), fd_(fd) {}
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock() {
    std::error_code ignored;
    // The progress file is removed while the lock is still held; after the unlock this could
    // delete the file of the next process to hold it.
    fs::remove(store_.speech_dir / ".progress.json", ignored);
    store_.publish_set_progress(std::nullopt);
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }

private:
  ModelStore& store_;
  int fd_;
};

// Listing all the file's parts as done makes place_parts skip the file, and listing its path as
// reused keeps its parts out of the progress total. Callers put the file in place first, so a run
// that ends before the state is saved merely does the work again. Names already listed are not
// added twice.
Fetched<void> mark_file_reused(PartialState& state, const SetFile& file,
                               const fs::path& state_path) {
  for (const auto& part : file.parts) {
    if (!contains(state.done, part.name)) {
      state.done.push_back(part.name);
    }
  }
  if (!contains(state.reused, file.path)) {
    state.reused.push_back(file.path);
  }
  if (auto saved = write_file_atomically(state_path, partial_state_text(state)); !saved) {
    return std::unexpected(save_error(saved.error()));
  }
  return {};
}

// A file without parts counts as done.
bool all_parts_done(const PartialState& state, const SetFile& file) {
  return std::all_of(file.parts.begin(), file.parts.end(),
                     [&](const Part& part) { return contains(state.done, part.name); });
}

// Whether the part is one of a reused file's (same name, same site folder).
bool belongs_to_reused(const Manifest& manifest, const PartialState& state, const Part& part) {
  for (const auto& file : manifest.files) {
    if (!contains(state.reused, file.path)) {
      continue;
    }
    for (const auto& other : file.parts) {
      if (other.name == part.name && other.set == part.set) {
        return true;
      }
    }
  }
  return false;
}

PartialState read_state(const fs::path& path, const std::string& set) {
  // A state file that is missing, unreadable or written for another set gives an empty state, so
  // nothing counts as done and each file starts from its first part.
  if (const auto text = base::read_file(path)) {
    if (auto state = read_partial_state(*text); state && state->set == set) {
      return *state;
    }
  }
  return PartialState{set, {}, {}};
}

// Waits for the lock, showing the other process's progress meanwhile.
Fetched<int> take_lock(ModelStore& store, const CancelFlag& cancel,
                       const std::function<void()>& notify) {
  std::error_code error;
  fs::create_directories(store.speech_dir, error);
  if (error) {
    return std::unexpected(save_error(error.message()));
  }
  const fs::path lock_path = store.speech_dir / ".lock";
  const int fd = open_speech_file(lock_path, O_RDWR);
  if (fd < 0) {
    return std::unexpected(save_error(std::strerror(errno)));
  }
  // The lock is tried without blocking, since a blocking call could neither show the other
  // process's progress nor notice a cancel. The wait below spaces the tries 300 ms apart.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (const auto other = read_other_progress(store)) {
      store.publish_set_progress(
          SetProgress{SetProgress::Kind::Downloading, other->done, other->total});
      notify();
    }
    if (cancel.wait(std::chrono::milliseconds(300))) {
      // No RunLock exists yet at this point, so the shown progress and the descriptor have to be
      // cleared by hand. On success the open descriptor passes to the caller.
      store.publish_set_progress(std::nullopt);
      ::close(fd);
      return std::unexpected(DownloadError{DownloadError::Kind::Stopped, {}});
    }
  }
  return fd;
}

// Steps 5 and 7: identical files of older sets, linked or else copied into the work area.
Fetched<std::vector<std::pair<const SetFile*, fs::path>>>
reuse_pass(const ModelStore& store, PartialState& state, const fs::path& files,
           const fs::path& state_path, std::vector<std::string>& hashed) {
  // Copies are only collected here because they take disk space that run_locked has not checked
  // yet, while links take next to none. The pointers refer to the store's manifest, which must
  // stay unchanged until copy_pass is through.
  std::vector<std::pair<const SetFile*, fs::path>> to_copy;
  for (const auto& file : store.manifest.files) {
    if (all_parts_done(state, file)) {
      continue;
    }
    const auto older = find_reusable_file(store, file);
    if (!older) {
      continue;
    }
    // A matching verified record of the older set spares reading the file. Without one the file is
    // digested, and a mismatch or read error leaves it to be downloaded.
    if (!older->verified) {
      const auto digest = file_sha256(older->path);
      if (!digest || *digest != file.sha256) {
        continue;
      }
    }
    const fs::path target = files / file.path;
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    if (error) {
      return std::unexpected(save_error(error.message()));
    }
    // Making a hard link fails when the target exists, for example as a half-unpacked file of an
    // earlier run. A failed removal needs no check of its own, since the link then fails too and
    // the file goes to the copy list.
    fs::remove(target, error);
    fs::create_hard_link(older->path, target, error);
    if (error) {
      to_copy.emplace_back(&file, older->path);
      continue;
    }
    if (auto marked = mark_file_reused(state, file, state_path); !marked) {
      return std::unexpected(marked.error());
    }
    hashed.push_back(file.path);
  }
  return to_copy;
}

Fetched<void> copy_pass(const std::vector<std::pair<const SetFile*, fs::path>>& to_copy,
                        PartialState& state, const fs::path& files, const fs::path& state_path,
                        std::vector<std::string>& hashed) {
  for (const auto& [file, older] : to_copy) {
    const fs::path target = files / file->path;
    std::error_code error;
    fs::copy_file(older, target, fs::copy_options::overwrite_existing, error);
    if (error) {
      return std::unexpected(save_error(error.message()));
    }
    // The copy itself is digested, not its source, so damage done while copying is noticed as
    // well. A bad copy is removed and its parts stay undone, so place_parts downloads the file
    // instead of the run failing.
    const auto digest = file_sha256(target);
    if (digest && *digest == file->sha256) {
      if (auto marked = mark_file_reused(state, *file, state_path); !marked) {
        return marked;
      }
      hashed.push_back(file->path);
    } else {
      fs::remove(target, error);
    }
  }
  return {};
}

// As many parts as unpack side by side: the cores left over by the fetch, at most four.
std::size_t most_unpacking() {
  // With 8 cores this gives 4, with 4 cores 3, and with one core or an unknown count (0) it gives
  // 1.
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, 4);
}

// The model file ends at `offset` (it is made when missing). Cut to nothing it is removed: the
// first part unpacked makes it anew, so a link to an older set's file is never written through
// and a download that fails before leaves no empty file behind.
bool cut_back(const fs::path& model_file, std::uint64_t offset) {
  if (offset == 0) {
    std::error_code error;
    fs::remove(model_file, error);
    return !error;
  }
  // Bytes after the offset come from parts that were never recorded as done. With the offset at
  // 1000, a file of 1300 bytes loses its last 300.
  const int fd = open_speech_file(model_file, O_WRONLY);
  const bool cut = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(offset)) == 0;
  if (fd >= 0) {
    ::close(fd);
  }
  return cut;
}

using Unpacked = std::expected<bool, std::string>;

// On a thread of its own; here, when no thread can be started.
std::future<Unpacked> start_unpacking(fs::path part_file, fs::path model_file, Part part) {
  try {
    // The task holds its own copies of the paths and the part, because the caller's part_file goes
    // out of scope while the unpacking is still running.
    return std::async(std::launch::async, [part_file, model_file, part = std::move(part)] {
      return unpack_part(part_file, model_file, part);
    });
  } catch (const std::system_error&) {
    std::promise<Unpacked> now;
    now.set_value(unpack_part(part_file, model_file, part));
    return now.get_future();
  }
}

// The parts of one file that are not in place yet, each tried up to three times. Parts
// are fetched one after another, and each fetched part is unpacked while the next ones arrive;
// they count as done in file order, so the state file only ever records the file's first parts,
// and a part that fails is taken again, with the parts after it, from where it starts.
Fetched<void> place_parts(ModelStore& store, const SetFile& file, const fs::path& model_file,
                          const fs::path& parts, const fs::path& state_path, PartialState& state,
                          const CancelFlag& cancel, ProgressReporter& reporter, std::uint64_t& done,
                          std::vector<std::string>& hashed) {
  struct Unpacking {
    std::size_t index;
    std::future<Unpacked> placed;
  };
  std::deque<Unpacking> unpacking;
  // Waits for every running unpack and drops its result. It must come before the model file is cut
  // or the function is left, since the tasks still write to that file; the dropped parts stay
  // undone and are fetched again.
  const auto drain = [&] {
    for (auto& each : unpacking) {
      each.placed.wait();
    }
    unpacking.clear();
  };
  const auto stopped = [] {
    return std::unexpected(DownloadError{DownloadError::Kind::Stopped, {}});
  };
  std::vector<int> attempts(file.parts.size(), 0);
  std::size_t next = 0;
  // Done parts form an unbroken run from the start of the file, so the first one missing from the
  // state is where work resumes. With parts at offsets 0, 100 and 200 and only the first done,
  // next becomes 1 and the file is cut to 100 bytes.
  while (next < file.parts.size() && contains(state.done, file.parts[next].name)) {
    ++next;
  }
  if (next == file.parts.size()) {
    return {};
  }
  if (!cut_back(model_file, file.parts[next].offset)) {
    return std::unexpected(save_error(std::strerror(errno)));
  }
  // The whole file's digest is taken part by part as they come into place, while the next ones
  // unpack, so that the final check need not read the file again; only when all its parts come
  // in this run and none is taken twice.
  std::optional<Sha256> whole;
  if (next == 0) {
    whole.emplace();
  }
  const std::size_t most = most_unpacking();
  std::uint64_t ahead = 0; // fetched bytes of the parts being unpacked
  // Each pass either fetches a part, when one is left and a slot is free, or settles the oldest
  // unpack. With two slots and three parts the order is: fetch 0, fetch 1, settle 0, fetch 2,
  // settle 1, settle 2, return.
  for (;;) {
    if (next < file.parts.size() && unpacking.size() < most) {
      const Part& part = file.parts[next];
      if (cancel.is_cancelled()) {
        drain();
        return stopped();
      }
      const fs::path part_file = parts / part.name;
      ++attempts[next];
      auto fetched = fetch_part(store, part, part_file, cancel, reporter, done + ahead);
      if (!fetched) {
        drain();
        return std::unexpected(std::move(fetched.error()));
      }
      // A part fetched whole was digested as it arrived; a resumed one is read again.
      const auto digest =
          *fetched ? std::expected<std::string, std::string>(**fetched) : file_sha256(part_file);
      // A damaged part file is removed so that the next try does not resume from its bad bytes. As
      // next has not moved, the loop takes the same part again, and the third failure ends the run
      // as Damaged; unpacks already running go on meanwhile.
      if (!digest || *digest != part.packed_sha256) {
        std::error_code ignored;
        fs::remove(part_file, ignored);
        if (attempts[next] == 3) {
          drain();
          return std::unexpected(DownloadError{DownloadError::Kind::Damaged, part.name});
        }
        continue;
      }
      unpacking.push_back({next, start_unpacking(part_file, model_file, part)});
      ahead += part.packed;
      ++next;
      continue;
    }
    if (unpacking.empty()) {
      // A digest that differs is no error here: the file is just not listed in hashed, so
      // final_check reads it from disk and decides.
      if (whole && whole->hex() == file.sha256) {
        hashed.push_back(file.path);
      }
      return {};
    }
    const std::size_t index = unpacking.front().index;
    const Part& part = file.parts[index];
    // Taking the front waits for the oldest unpack even if a later one has finished, which keeps
    // the recorded parts in file order.
    const Unpacked placed = unpacking.front().placed.get();
    unpacking.pop_front();
    ahead -= part.packed;
    std::error_code ignored;
    if (!placed || !*placed) {
      drain();
      fs::remove(parts / part.name, ignored);
      // No value means unpacking failed with an error text and ends the run as Save; the value
      // false means the part was bad and may be tried again. Either way the file is first cut to
      // where this part starts, to match the saved state.
      if (!cut_back(model_file, part.offset) || !placed) {
        return std::unexpected(save_error(placed ? std::strerror(errno) : placed.error()));
      }
      if (attempts[index] == 3) {
        return std::unexpected(DownloadError{DownloadError::Kind::Damaged, part.name});
      }
      if (cancel.is_cancelled()) {
        return stopped();
      }
      // The later parts are taken again because of this one, so their tries start from zero while
      // this part keeps its count. If part 1 of 0 to 3 fails, next returns to 1 and the counts of
      // 2 and 3 are cleared.
      std::fill(attempts.begin() + static_cast<std::ptrdiff_t>(index) + 1, attempts.end(), 0);
      next = index;
      ahead = 0;
      whole.reset();
      continue;
    }
    if (whole) {
      const auto read = digest_file_range(model_file, part.offset, part.size, *whole);
      // A short read leaves the running digest incomplete, so it is given up and final_check reads
      // the whole file.
      if (!read || *read != part.size) {
        whole.reset();
      }
    }
    // The packed file goes before the state is saved. A run that ends between the two finds the
    // part undone, cuts the model file back and fetches it again.
    fs::remove(parts / part.name, ignored);
    done += part.packed;
    state.done.push_back(part.name);
    if (auto saved = write_file_atomically(state_path, partial_state_text(state)); !saved) {
      drain();
      return std::unexpected(save_error(saved.error()));
    }
    // Settling a part only moves its packed size from ahead to done, so the reported sum does not
    // jump.
    reporter.report(done + ahead, false);
  }
}

// Step 11: every file's size, and its digest unless known; a failing file is fetched again next
// time.
Fetched<void> final_check(const Manifest& manifest, PartialState& state, const fs::path& files,
                          const fs::path& state_path, std::vector<std::string>& hashed) {
  for (const auto& file : manifest.files) {
    const fs::path path = files / file.path;
    std::error_code error;
    const auto size = fs::file_size(path, error);
    bool good = !error && size == file.size;
    if (good && !contains(hashed, file.path)) {
      const auto digest = file_sha256(path);
      if (!digest) {
        return std::unexpected(save_error(digest.error()));
      }
      good = *digest == file.sha256;
    }
    if (good) {
      hashed.push_back(file.path);
      continue;
    }
    // The file, its done parts and its reused entry must go together: a part left in done would be
    // skipped next time although its bytes are gone, and a leftover reused entry would keep the
    // parts out of the progress total. Files checked before this one keep their state.
    fs::remove(path, error);
    std::erase_if(state.done, [&](const std::string& name) {
      return std::any_of(file.parts.begin(), file.parts.end(),
                         [&](const Part& part) { return part.name == name; });
    });
    std::erase(state.reused, file.path);
    (void)write_file_atomically(state_path, partial_state_text(state));
    return std::unexpected(DownloadError{DownloadError::Kind::Checksum, file.path});
  }
  return {};
}

Fetched<void> move_into_place(const ModelStore& store, const fs::path& work,
                              const fs::path& files) {
  const fs::path set_folder = store.set_folder();
  std::error_code error;
  // symlink_status looks at the link itself, so even a link that points nowhere is found and
  // removed. The old folder has to go first because a folder cannot be renamed onto one that still
  // has files in it.
  if (fs::symlink_status(set_folder, error).type() != fs::file_type::not_found) {
    fs::remove_all(set_folder, error);
    if (error) {
      return std::unexpected(save_error(error.message()));
    }
  }
  fs::rename(files, set_folder, error);
  if (error) {
    return std::unexpected(save_error(error.message()));
  }
  // From here the set is in place, so failures to tidy up are ignored.
  fs::remove_all(work, error);
  fs::remove(store.speech_dir / ".partial", error); // only when empty
  return {};
}

Fetched<void> run_locked(ModelStore& store, const CancelFlag& cancel,
                         const std::function<void()>& notify) {
  store.publish_set_progress(std::nullopt);
  // Checked only once the lock is held, because another process may have finished this very set
  // while this one waited.
  auto present = check_existing_set(store);
  if (!present) {
    return std::unexpected(save_error(present.error()));
  }
  if (*present) {
    notify();
    return {};
  }
  const fs::path work = store.speech_dir / ".partial" / store.manifest.set;
  const fs::path files = work / "files";
  const fs::path parts = work / "parts";
  const fs::path state_path = work / "state.json";
  std::error_code error;
  fs::create_directories(files, error);
  fs::create_directories(parts, error);
  if (error) {
    return std::unexpected(save_error(error.message()));
  }
  PartialState state = read_state(state_path, store.manifest.set);
  std::vector<std::string> hashed;
  auto to_copy = reuse_pass(store, state, files, state_path, hashed);
  if (!to_copy) {
    return std::unexpected(to_copy.error());
  }

  // Counts the unpacked bytes already in place, after linking but before copying, so linked files
  // need no space and pending copies still do. A set of 1000 bytes asks for 1100; with 300 in
  // place, 800 must be free. When the free space cannot be told, the check is skipped.
  std::uint64_t have = 0;
  for (const auto& file : store.manifest.files) {
    for (const auto& part : file.parts) {
      have += contains(state.done, part.name) ? part.size : 0;
    }
  }
  const std::uint64_t wanted = store.manifest.size + store.manifest.size / 10;
  const std::uint64_t needed = wanted > have ? wanted - have : 0;
  if (const auto available = store.free_space(store.speech_dir); available && *available < needed) {
    return std::unexpected(DownloadError{DownloadError::Kind::NoSpace, {}, needed, *available});
  }
  if (auto copied = copy_pass(*to_copy, state, files, state_path, hashed); !copied) {
    return copied;
  }

  // Progress counts packed bytes, unlike the space check. Parts of reused files are left out of
  // both sums, and parts an earlier run finished count as done from the start.
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  for (const auto& file : store.manifest.files) {
    for (const auto& part : file.parts) {
      if (!belongs_to_reused(store.manifest, state, part)) {
        total += part.packed;
        done += contains(state.done, part.name) ? part.packed : 0;
      }
    }
  }
  ProgressReporter reporter(store, total, notify);
  reporter.report(done, true);

  for (const auto& file : store.manifest.files) {
    const fs::path model_file = files / file.path;
    fs::create_directories(model_file.parent_path(), error);
    if (error) {
      return std::unexpected(save_error(error.message()));
    }
    if (auto placed = place_parts(store, file, model_file, parts, state_path, state, cancel,
                                  reporter, done, hashed);
        !placed) {
      return placed;
    }
  }
  reporter.report(total, true);
  store.publish_set_progress(SetProgress{SetProgress::Kind::Verifying, 0, 0});

  if (auto checked = final_check(store.manifest, state, files, state_path, hashed); !checked) {
    return checked;
  }
  // Verified while still in the work area, so the set folder appears under its final name only
  // after every check has passed.
  auto verified = verify_set_dir(store, files, hashed);
  if (!verified) {
    return std::unexpected(save_error(verified.error()));
  }
  if (!*verified) {
    return std::unexpected(DownloadError{DownloadError::Kind::Checksum, "verified.json"});
  }
  return move_into_place(store, work, files);
}

} // namespace

// Files are matched by digest and size, not by path, so a file renamed between sets is still
// found. The size on disk is compared too, which passes over missing or cut-off files without
// reading them.
std::optional<ReusableFile> find_reusable_file(const ModelStore& store, const SetFile& file) {
  for (const auto& older : store.older) {
    for (const auto& candidate : older.files) {
      if (candidate.sha256 != file.sha256 || candidate.size != file.size) {
        continue;
      }
      const fs::path path = store.speech_dir / older.set / candidate.path;
      std::error_code error;
      const auto size = fs::file_size(path, error);
      if (!error && size == file.size) {
        return ReusableFile{path, verified_record_matches(store.speech_dir / older.set, older)};
      }
      // The matching entry is not usable on disk, so the search moves on to the next older set
      // rather than to other entries of this one.
      break;
    }
  }
  return std::nullopt;
}

// Reads no file contents, so a match in a set without a valid record counts in full although
// reuse_pass may still take it over after digesting it. Parts kept in the work area are not
// deducted either.
std::uint64_t bytes_to_fetch(const ModelStore& store) {
  std::uint64_t total = 0;
  for (const auto& file : store.manifest.files) {
    const auto older = find_reusable_file(store, file);
    if (older && older->verified) {
      continue;
    }
    for (const auto& part : file.parts) {
      total += part.packed;
    }
  }
  return total;
}

Fetched<void> download_set(ModelStore& store, const CancelFlag& cancel,
                           const std::function<void()>& notify) {
  auto fd = take_lock(store, cancel, notify);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  // Declared before the run so that its destructor releases the lock on every way out, after
  // run_locked has returned.
  RunLock held(store, *fd);
  return run_locked(store, cancel, notify);
}

} // namespace lanternix::speech
