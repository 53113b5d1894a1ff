#pragma once
// The schema cache: the last object listing of each saved connection, as one
// compact JSON text with the Unix second it was written, in the SQLite file
// cache/schema_cache.db of the data folder (the folder of start-up). A cache
// whose file could not be opened stays closed for the life of the process and
// answers "SchemaCacheManager not initialized" to every operation.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kavrin {

namespace db::sqlite {
class Connection;
}

class SchemaCacheManager {
 public:
  static constexpr std::string_view kNotInitialized = "SchemaCacheManager not initialized";
  static constexpr std::string_view kFolderName = "cache";
  static constexpr std::string_view kFileName = "schema_cache.db";

  // Unix time in whole seconds.
  using Clock = std::function<int64_t()>;
  static int64_t unix_now();

  // Names the cache folder (data folder/cache) and creates it when missing; a
  // failure shows only as the `init` that follows. Without a data folder
  // (an empty path) the cache stays closed.
  explicit SchemaCacheManager(const std::filesystem::path& data_folder, Clock clock = unix_now);
  ~SchemaCacheManager();
  SchemaCacheManager(const SchemaCacheManager&) = delete;
  SchemaCacheManager& operator=(const SchemaCacheManager&) = delete;

  // Opens (or creates) the database and its table. On failure the cache
  // stays closed.
  Status init();
  // Runs `init` on a thread of its own, so that a first start does not wait
  // for the new file's writes; every other call waits for it to end.
  void init_in_background();

  // The listing of `connection_id`, or no value when there is none or it is
  // older than `ttl_minutes` (no lifetime: any age). A stale row stays.
  Result<std::optional<std::string>> get_cache(std::string_view connection_id,
                                               std::optional<uint32_t> ttl_minutes) const;
  // Stores `schema_json` with the current time, replacing the row whole.
  Status set_cache(std::string_view connection_id, std::string_view schema_json) const;
  Status clear_cache(std::string_view connection_id) const;
  Status clear_all_cache() const;

  const std::filesystem::path& cache_folder() const { return cache_folder_; }

 private:
  std::filesystem::path cache_folder_;
  Clock clock_;
  // Set once by init; one connection is enough, the statements are short.
  mutable std::mutex mutex_;
  std::unique_ptr<db::sqlite::Connection> connection_;
  // The background `init`; the calls wait for it before taking the lock.
  std::shared_future<void> opening_;
  void wait_for_opening() const {
    if (opening_.valid()) opening_.wait();
  }
};

}  // namespace kavrin
