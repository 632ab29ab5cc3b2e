// Where the window's web view keeps its website data (local storage, IndexedDB) for one run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace fw::detail {

// Below this much free space the data folder's disk counts as full: WebKit then cannot open its
// storage databases (each needs room for its shared-memory and write-ahead files).
inline constexpr std::uint64_t kWebsiteDataMinRoom = 4u << 20;

// The folder the web view's website data lives in for this run. Normally the persistent folder
// itself. When its disk has no room, WebKit fails to open the local-storage database there and
// deletes the file, taking every setting of the page with it; the run then works on a private
// copy in the runtime folder instead, which the destructor removes, and the persistent folder is
// left as it was for the next run with room. Empty when there is no persistent folder at all.
//
// A run that is killed cannot remove its copy. Each copy's folder is locked (flock) by its run
// for as long as that run lives, so every start removes the copies whose lock it can take: those
// of runs that have ended. The copy of another live run of the program is kept.
class WebsiteDataFolder {
 public:
  explicit WebsiteDataFolder(const std::filesystem::path& persistent,
                             std::uint64_t min_room = kWebsiteDataMinRoom);
  ~WebsiteDataFolder();
  WebsiteDataFolder(const WebsiteDataFolder&) = delete;
  WebsiteDataFolder& operator=(const WebsiteDataFolder&) = delete;

  // The folder to hand to WebKit; empty: keep nothing on disk (an ephemeral store).
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::filesystem::path copy_;  // the private folder that holds the copy, removed at the end
  int copy_lock_ = -1;          // the copy's folder, locked while this run lives
};

}  // namespace fw::detail
