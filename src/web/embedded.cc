/*
 * Keeps gzip-compressed files in one process-wide map, keyed by their stored name, and hands out
 * their unpacked content when asked by plain name. Register writes into the Store under its mutex.
 * Exists and Content append ".gz" to the plain name before the lookup. Content copies the
 * compressed bytes out under the lock and then inflates them with a new Inflater, so concurrent
 * lookups wait on each other only for the copy.
 */
#include "web/embedded.h"

#include <zlib.h>

#include <map>
#include <mutex>
#include <utility>

namespace web::embedded {

namespace {

struct Entry {
  std::string gzip_bytes;
  std::time_t modified = 0;
};

// The registered files by stored name. Thread-safe.
class Store {
 public:
  void Put(const std::string& name, std::string bytes, std::time_t modified) {
    std::lock_guard lock(mutex_);
    // operator[] creates the entry when the name is absent, so Put both adds a new file and
    // replaces an existing one.
    Entry& entry = entries_[name];
    entry.gzip_bytes = std::move(bytes);
    entry.modified = modified;
  }
  bool Has(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return entries_.count(name) != 0;
  }
  // A copy, so that unpacking happens outside the lock.
  bool Copy(const std::string& name, std::string* bytes) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return false;
    *bytes = it->second.gzip_bytes;
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

Store& The_Store() {
  // A function-local static is built on the first call, and its initialisation is thread-safe.
  static Store store;
  return store;
}

// Owner of a zlib inflate stream. One thread only.
class Inflater {
 public:
  Inflater() {
    // 16 + MAX_WBITS: a gzip header and trailer, not a raw zlib stream.
    if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) {
      throw Embedded_Error("web-embedded: cannot start the gzip decoder");
    }
  }
  ~Inflater() { inflateEnd(&stream_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  std::string Unpack(const std::string& name, const std::string& gzip_bytes) {
    std::string out;
    stream_.next_in =
        reinterpret_cast<Bytef*>(const_cast<char*>(gzip_bytes.data()));
    stream_.avail_in = static_cast<uInt>(gzip_bytes.size());
    char buffer[16384];
    int status = Z_OK;
    while (status != Z_STREAM_END) {
      stream_.next_out = reinterpret_cast<Bytef*>(buffer);
      stream_.avail_out = sizeof(buffer);
      status = inflate(&stream_, Z_NO_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END) {
        throw Embedded_Error("web-embedded: " + name + ".gz is not valid gzip");
      }
      // Keeps only the bytes produced in this round: the buffer size minus the room left. For
      // example, 16384 - 1000 = 15384 bytes.
      out.append(buffer, sizeof(buffer) - stream_.avail_out);
      // The decoder returned Z_OK, all input is used up and there is still output room, so the
      // stream stopped before its end.
      if (status == Z_OK && stream_.avail_in == 0 && stream_.avail_out != 0) {
        throw Embedded_Error("web-embedded: " + name + ".gz is truncated");
      }
    }
    return out;
  }

 private:
  z_stream stream_{};
};

}  // namespace

void Register(const std::string& name, std::string gzip_bytes,
              std::time_t modified) {
  The_Store().Put(name, std::move(gzip_bytes), modified);
}

bool Exists(const std::string& plain_name) {
  return The_Store().Has(plain_name + ".gz");
}

std::string Content(const std::string& plain_name) {
  std::string bytes;
  if (!The_Store().Copy(plain_name + ".gz", &bytes)) {
    throw Embedded_Error("web-embedded: " + plain_name +
                         " is not a built-in file");
  }
  // Each call makes its own Inflater, so no zlib state is shared between threads. Its destructor
  // calls inflateEnd even when Unpack throws.
  return Inflater().Unpack(plain_name, bytes);
}

}  // namespace web::embedded
