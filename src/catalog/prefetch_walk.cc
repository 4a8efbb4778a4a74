#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "catalog/thumbnail.h"
#include "catalog/thumbnail_internal.h"
#include "catalog/url.h"

// The prefetch walk: its thread, the walk of the catalogue tree with the
// builds it shares between budgets, and the directory dates that let it
// skip unchanged directories.
namespace vek::thumbnail {

namespace {

using internal::Encode;
using internal::Examine;
using internal::Raise_Constraint;
using internal::Recent;
using internal::Record_State;

// Pictures whose failure the walk remembers, so as to write it once: past
// this, it forgets them all and writes each again once.
constexpr std::size_t kMax_Walk_Failures = 1u << 16;

void Log_Error_Line() {
  vek::log::Log_Error(base::Error_Text(std::current_exception()));
}

// The error line of a picture the walk failed to build, which names it: the
// exception's own text may not (a decoder names no file).
void Log_Picture_Error_Line(const std::string& key, int scale) {
  vek::log::Log_Error("picture " + key + ", budget " + std::to_string(scale) +
                      " - " + base::Error_Text(std::current_exception()));
}

// Whether Get_Thumbnail, asked now, would build the thumbnail of image for
// the scale: none stored, a damaged one, one without its checksum, or one of
// the picture as it was. A guess: the record and its checksum are read
// apart, and a store may come between.
bool Needs_Build(const Thumbnail_Array& scales, const std::string& key,
                 const catalog::File_State& image_state, int scale) {
  for (const Thumbnail_File& thumbnail_file : scales) {
    if (thumbnail_file.Scale != scale) continue;
    const auto stored = thumbnail_file.File->Find(key);
    if (!stored) return true;
    std::string problem;
    const Record_State state =
        Examine(stored->View(), thumbnail_file.Sums->Find(key), image_state,
                scale, key, &problem);
    return state != Record_State::kFresh;
  }
  return false;
}

// The walk's builder for one directory: when a picture is built for a
// budget, the later budgets that decode it at the same reduction and are due
// are built from the same decode, and wait here for their turn. Each one is
// exactly what building it alone gives; one whose picture changed meanwhile
// is built again. One thread only.
class Shared_Decodes {
 public:
  // Bytes of thumbnails kept waiting at most: beyond, budgets are built
  // alone.
  static constexpr std::size_t kMaxWaitingBytes = 32u << 20;

  Shared_Decodes(const Thumbnail_Array& scales, std::string url_path)
      : scales_(scales), url_path_(std::move(url_path)) {}

  Built_Jpeg Build(const catalog::Image* image, int budget) {
    const catalog::File_State state = image->Get_State();
    auto waiting = waiting_.find({image, budget});
    if (waiting != waiting_.end()) {
      Waiting ready = std::move(waiting->second);
      waiting_.erase(waiting);
      waiting_bytes_ -= ready.jpeg.size();
      // Of the picture as it is now: what its decode read.
      if (ready.state == state) return Built_Jpeg{std::move(ready.jpeg), state};
    }
    std::vector<int> budgets{budget};
    // A picture that may still be being written is not stored (see
    // Cache::Refresh), so nothing of it is built ahead.
    if (waiting_bytes_ < kMaxWaitingBytes &&
        !Recent(state.date, std::chrono::system_clock::now())) {
      const std::string key =
          vek::url::StripLastDelimiter(url_path_) + "/" + image->Get_Name();
      for (const Thumbnail_File& thumbnail_file : scales_) {
        // Nothing is built that a database short of room cannot store.
        if (thumbnail_file.Scale <= budget || thumbnail_file.Notes->Paused() ||
            waiting_.contains({image, thumbnail_file.Scale}) ||
            std::find(budgets.begin(), budgets.end(), thumbnail_file.Scale) !=
                budgets.end()) {
          continue;
        }
        if (Needs_Build(scales_, key, state, thumbnail_file.Scale)) {
          budgets.push_back(thumbnail_file.Scale);
        }
      }
    }
    catalog::Built_Thumbnails built = image->Build_Thumbnails(budgets);
    auto& thumbnails = built.thumbnails;
    Built_Jpeg first{Encode(*thumbnails.at(0)), built.state};
    for (std::size_t k = 1; k < budgets.size() && k < thumbnails.size(); ++k) {
      if (!thumbnails[k]) continue;
      std::string jpeg = Encode(*thumbnails[k]);
      waiting_bytes_ += jpeg.size();
      waiting_[{image, budgets[k]}] = Waiting{built.state, std::move(jpeg)};
    }
    return first;
  }

 private:
  struct Waiting {
    catalog::File_State state;
    std::string jpeg;
  };

  const Thumbnail_Array& scales_;
  const std::string url_path_;
  std::map<std::pair<const catalog::Image*, int>, Waiting> waiting_;
  std::size_t waiting_bytes_ = 0;
};

}  // namespace

std::uint64_t Cache::Losses() const {
  std::uint64_t losses = directories_modification_.Losses();
  if (const Thumbnail_Array* thumbnails = Current()) {
    for (const Thumbnail_File& thumbnail_file : *thumbnails) {
      losses += thumbnail_file.File->Losses();
    }
  }
  return losses;
}

void Cache::Construct_Thumbnail(const std::string& url_path,
                                catalog::Directory* directory) {
  std::set<catalog::Directory_Identity> walked;
  // Lost records may lie below directories whose dates have not moved,
  // which the walk would skip.
  const std::uint64_t losses = Losses();
  bool revisit = false;
  {
    base::MutexLock lock(mu_);
    revisit = losses != losses_walked_;
  }
  if (revisit) {
    vek::log::Log("revisiting every directory: a database lost records");
  }
  // Records without a checksum of the present form may lie anywhere: all
  // of them are built again in one walk, then the checksum file says so.
  std::vector<const Thumbnail_File*> unchecked;
  if (const Thumbnail_Array* thumbnails = Current()) {
    for (const Thumbnail_File& thumbnail_file : *thumbnails) {
      if (thumbnail_file.Notes->Needs_Full_Walk()) {
        unchecked.push_back(&thumbnail_file);
      }
    }
  }
  if (!unchecked.empty() && !revisit) {
    vek::log::Log(
        "revisiting every directory: records without a checksum of the "
        "present form");
    revisit = true;
  }
  const bool complete = Walk(url_path, directory, walked, revisit);
  Log_Rebuilt_Without_Checksum();
  // An interrupted walk leaves the revisit to the next one.
  if (!Walk_Stopping()) {
    {
      base::MutexLock lock(mu_);
      losses_walked_ = losses;
    }
    // Only when every thumbnail of the walk was stored.
    if (complete) {
      for (const Thumbnail_File* thumbnail_file : unchecked) {
        if (thumbnail_file->Sums->Store(kChecked_Key, "1")) {
          thumbnail_file->Notes->Full_Walk_Done();
        }
      }
    }
  }
}

bool Cache::First_Walk_Failure(
    const std::string& key, const std::optional<catalog::File_State>& state) {
  base::MutexLock lock(mu_);
  auto [it, inserted] = walk_failures_.try_emplace(key, state);
  if (!inserted) {
    if (it->second == state) return false;
    it->second = state;
    return true;
  }
  if (walk_failures_.size() > kMax_Walk_Failures) {
    walk_failures_.clear();
    walk_failures_.emplace(key, state);
  }
  return true;
}

bool Cache::Walk(const std::string& url_path, catalog::Directory* directory,
                 std::set<catalog::Directory_Identity>& walked, bool revisit) {
  using vek::log::Log;
  if (directory == nullptr) Raise_Constraint("access check failed");
  Log("Check " + directory->Get_Name() + " url : " + url_path);
  catalog::IC images;
  catalog::DC directories;
  // Whether every thumbnail below was stored: a refused store (a full
  // disk) leaves the directory to the next walk.
  bool stored = true;
  try {
    // A link back up the tree would make the walk endless.
    if (const auto identity = directory->Identity()) {
      if (!walked.insert(*identity).second) {
        Log("skipping " + url_path + " : directory already walked");
        return true;
      }
    }
    images = directory->Get_ImageList();
    directories = directory->Get_SubDirList();
    if (!revisit && !Should_Explore_Directory(url_path, directory)) {
      Log("skipping");
      return true;
    }
    Log("  Construct image thumbnails");
    const Thumbnail_Array* thumbnails = Current();
    const Thumbnail_Array none;
    const Thumbnail_Array& scales = thumbnails ? *thumbnails : none;
    {
      Shared_Decodes shared(scales, url_path);
      const Builder build = [&shared](const catalog::Image* image, int budget) {
        return shared.Build(image, budget);
      };
      for (auto thumbnail_file = scales.rbegin();
           thumbnail_file != scales.rend(); ++thumbnail_file) {
        for (const catalog::Image_Wide_Access& image : images.Col()) {
          // A database short of room stores nothing: nothing is built for
          // it until a minute after its last refusal, when the next build
          // tries one store again (or until a request's store went through).
          if (thumbnail_file->Notes->Paused()) {
            stored = false;
            break;
          }
          try {
            // The walk has no client to answer later: it waits for room.
            bool refused = false;
            Get_Thumbnail(url_path, image.get(), thumbnail_file->Scale,
                          When_Full::kWait, &build, &refused);
            if (refused) stored = false;
          } catch (const Build_Stopped&) {
            // Not the picture's fault; the check below ends the walk.
          } catch (const catalog::Picture_Changing&) {
            // Being written: the next walk builds it, and this directory
            // is left unrecorded for it.
            stored = false;
          } catch (...) {
            // Written once, and again only once the picture has changed:
            // every walk, at every scale, meets it again.
            const std::string key = vek::url::StripLastDelimiter(url_path) +
                                    "/" + image->Get_Name();
            std::optional<catalog::File_State> state;
            try {
              state = image->Get_State();
            } catch (...) {
              // A picture that cannot even be looked at keeps no state.
            }
            if (First_Walk_Failure(key, state)) {
              Log_Picture_Error_Line(key, thumbnail_file->Scale);
            }
          }
          // Also after a failure, so a stop is not held up by a run of
          // damaged pictures.
          if (Walk_Stopping()) return false;
        }
      }
    }
    if (Walk_Stopping()) return false;
    Log(" Construct sub directories thumbnails");
    for (catalog::Directory_Wide_Access& sub : directories.Col()) {
      try {
        if (!Walk(url_path + "/" + sub->Get_Name(), sub.get(), walked,
                  revisit)) {
          stored = false;
        }
      } catch (...) {
        Log_Error_Line();
      }
      if (Walk_Stopping()) return false;
    }
    if (stored) Touch(url_path, directory);
  } catch (...) {
    Log_Error_Line();
  }
  return stored;
}

bool Cache::Should_Explore_Directory(const std::string& url_path,
                                     catalog::Directory* directory) {
  if (directory == nullptr) Raise_Constraint("access check failed");
  const catalog::Timestamp date = directory->Get_Timestamp();
  if (date == catalog::No_Timestamp) return true;
  const auto stored = directories_modification_.Find(url_path);
  return !stored || catalog::From_Bytes(stored->View()) < date;
}

void Cache::Touch(const std::string& url_path, catalog::Directory* directory) {
  if (url_path.empty()) return;
  if (directory == nullptr) Raise_Constraint("access check failed");
  const catalog::Timestamp date = directory->Get_Timestamp();
  if (date == catalog::No_Timestamp) return;
  vek::log::debug::Log("Touch", "touch date for " + url_path);
  const auto bytes = catalog::To_Bytes(date);
  directories_modification_.Store(url_path,
                                  std::string_view(bytes.data(), bytes.size()));
}

Cache::Prefetch_Task::Prefetch_Task(Cache* cache,
                                    std::chrono::milliseconds pause)
    : cache_(cache), pause_(pause) {}

Cache::Prefetch_Task::~Prefetch_Task() { Is_Closed(false); }

void Cache::Prefetch_Task::Load_Thumbnails(std::string url,
                                           catalog::Directory* directory_root) {
  base::MutexLock lock(mu_);
  if (started_ || ended_) {
    throw Tasking_Error("vek-thumbnail: prefetch task already started");
  }
  url_ = std::move(url);
  root_ = directory_root;
  // Started only once the thread exists: Is_Closed waits for a started
  // task to end, which one that never ran would never do.
  thread_ = std::thread([this] { Body(); });
  started_ = true;
}

void Cache::Prefetch_Task::Is_Closed(bool rendezvous) {
  std::thread thread;
  {
    base::MutexLock lock(mu_);
    if (!started_) {
      if (!ended_ && rendezvous) {
        vek::log::debug::Log("Prefetch_Thumbnails", "Is_Closed");
      }
      ended_ = true;
      return;
    }
    quiet_ = quiet_ || !rendezvous;
    close_requested_ = true;
    cv_.SignalAll();
    while (!ended_) cv_.Wait(mu_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
      thread = std::move(thread_);
    }
  }
  if (thread.joinable()) thread.join();
}

void Cache::Prefetch_Task::Body() {
  while (true) {
    try {
      cache_->Construct_Thumbnail(url_, root_);
    } catch (...) {
      // Only the root's own failures get here (a null root, its name).
      Log_Error_Line();
      base::MutexLock lock(mu_);
      ended_ = true;
      cv_.SignalAll();
      return;
    }
    base::MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + pause_;
    while (!close_requested_) {
      if (!cv_.WaitUntil(mu_, deadline)) break;
    }
    if (close_requested_) {
      if (!quiet_) vek::log::debug::Log("Prefetch_Thumbnails", "abording");
      ended_ = true;
      cv_.SignalAll();
      return;
    }
  }
}

}  // namespace vek::thumbnail
