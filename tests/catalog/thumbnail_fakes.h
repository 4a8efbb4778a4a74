#ifndef TESTS_CATALOG_THUMBNAIL_FAKES_H_
#define TESTS_CATALOG_THUMBNAIL_FAKES_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/exception.h"
#include "base/log.h"
#include "catalog/catalog.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

// An in-memory catalogue for the thumbnail cache and the prefetch walk:
// pictures and folders are shared records the test changes while the
// catalogue's objects (made afresh by every listing) read them.
namespace thumbnail_fakes {

using vek::catalog::Timestamp;

BASE_DECLARE_EXCEPTION(Broken, "THUMBNAIL_FAKES.BROKEN");

// What pictures and folders share: a fixed name, a date the test moves and
// a switch that makes reading them fail. Thread-safe.
class Entry {
 public:
  Entry(std::string name, Timestamp date)
      : name_(std::move(name)), date_(date) {}

  const std::string& name() const { return name_; }
  Timestamp date() const {
    std::lock_guard<std::mutex> lock(mu_);
    return date_;
  }
  void set_date(Timestamp date) {
    std::lock_guard<std::mutex> lock(mu_);
    date_ = date;
  }
  void set_broken(bool broken) { broken_ = broken; }
  bool broken() const { return broken_; }

 private:
  const std::string name_;
  mutable std::mutex mu_;
  Timestamp date_;
  std::atomic<bool> broken_{false};
};

// Thread-safe.
class Picture : public Entry {
 public:
  using Entry::Entry;

  // With sharing on, one Create_Thumbnails call builds every budget asked
  // for, as a picture whose budgets all decode at one reduction would.
  void set_shares_decodes(bool shares) { shares_decodes_ = shares; }
  bool shares_decodes() const { return shares_decodes_; }
  // Called at the start of every build, on the building thread.
  void set_on_build(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    on_build_ = std::move(hook);
  }
  // What the picture holds: thumbnails of different versions differ.
  void set_version(int version) { version_ = version; }
  int builds() const { return builds_.load(); }
  // Budgets asked for, in order.
  std::vector<int> budgets() const {
    std::lock_guard<std::mutex> lock(mu_);
    return budgets_;
  }

  // A small picture whose colours depend on the budget and the version,
  // so thumbnails of different budgets or versions differ. The version is
  // read as the build starts, before the hook.
  images::color::Unbounded_Image Build(int pixel_budget) {
    std::function<void()> hook;
    const int version = version_.load();
    {
      std::lock_guard<std::mutex> lock(mu_);
      budgets_.push_back(pixel_budget);
      hook = on_build_;
    }
    ++builds_;
    if (hook) hook();
    if (broken()) throw Broken("thumbnail_fakes:broken picture " + name());
    images::color::Unbounded_Image image;
    image.Init(8, 6);
    for (long column = 1; column <= 8; ++column) {
      for (long row = 1; row <= 6; ++row) {
        image.Set_Pixel(
            column, row,
            images::Color_Pixel_Type{
                static_cast<images::Color_Byte>((pixel_budget / 7) % 256),
                static_cast<images::Color_Byte>(column * 30),
                static_cast<images::Color_Byte>(row * 40 + version * 7)});
      }
    }
    return image;
  }

 private:
  mutable std::mutex mu_;
  std::atomic<bool> shares_decodes_{false};
  std::atomic<int> builds_{0};
  std::atomic<int> version_{0};
  std::vector<int> budgets_;
  std::function<void()> on_build_;
};

// Thread-safe.
class Folder : public Entry {
 public:
  using Entry::Entry;

  std::shared_ptr<Picture> Add_Picture(const std::string& name,
                                       Timestamp date) {
    auto picture = std::make_shared<Picture>(name, date);
    std::lock_guard<std::mutex> lock(mu_);
    pictures_.push_back(picture);
    return picture;
  }
  std::shared_ptr<Folder> Add_Folder(const std::string& name, Timestamp date) {
    auto folder = std::make_shared<Folder>(name, date);
    std::lock_guard<std::mutex> lock(mu_);
    folders_.push_back(folder);
    return folder;
  }
  std::vector<std::shared_ptr<Picture>> pictures() const {
    std::lock_guard<std::mutex> lock(mu_);
    return pictures_;
  }
  std::vector<std::shared_ptr<Folder>> folders() const {
    std::lock_guard<std::mutex> lock(mu_);
    return folders_;
  }
  // Counts image listings and wakes Wait_For_Listings.
  void Count_Listing() {
    std::lock_guard<std::mutex> lock(mu_);
    ++listings_;
    cv_.notify_all();
  }
  int listings() const {
    std::lock_guard<std::mutex> lock(mu_);
    return listings_;
  }
  bool Wait_For_Listings(int count, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return listings_ >= count; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int listings_ = 0;
  std::vector<std::shared_ptr<Picture>> pictures_;
  std::vector<std::shared_ptr<Folder>> folders_;
};

// One thread at a time, as the model asks.
class Fake_Image : public vek::catalog::Image {
 public:
  explicit Fake_Image(std::shared_ptr<Picture> picture)
      : p_(std::move(picture)) {}
  std::string Get_Name() const override { return p_->name(); }
  std::string Get_Content_Type() const override { return "image/jpeg"; }
  std::unique_ptr<std::istream> Get_Content() const override { return nullptr; }
  std::string Comment() const override { return ""; }
  void Comment(const std::string&) override {}
  images::color::Unbounded_Image Read_Image() const override {
    return p_->Build(0);
  }
  Timestamp Get_Timestamp() const override { return p_->date(); }
  images::color::Unbounded_Image Create_Thumbnail(
      int pixel_budget) const override {
    return p_->Build(pixel_budget);
  }
  std::vector<std::optional<images::color::Unbounded_Image>> Create_Thumbnails(
      std::span<const int> pixel_budgets) const override {
    if (!p_->shares_decodes()) {
      return vek::catalog::Image::Create_Thumbnails(pixel_budgets);
    }
    std::vector<std::optional<images::color::Unbounded_Image>> thumbnails;
    for (int pixel_budget : pixel_budgets)
      thumbnails.emplace_back(p_->Build(pixel_budget));
    return thumbnails;
  }

 private:
  std::shared_ptr<Picture> p_;
};

// One thread at a time.
class Fake_Directory : public vek::catalog::Directory {
 public:
  explicit Fake_Directory(std::shared_ptr<Folder> folder)
      : f_(std::move(folder)) {}
  std::string Get_Name() const override { return f_->name(); }
  vek::catalog::Image_Wide_Access Get_Image(const std::string& name) override {
    for (auto& picture : f_->pictures()) {
      if (picture->name() == name) return std::make_unique<Fake_Image>(picture);
    }
    return nullptr;
  }
  vek::catalog::IC Get_ImageList() override {
    f_->Count_Listing();
    if (f_->broken()) throw Broken("thumbnail_fakes:broken folder");
    vek::catalog::IC list;
    for (auto& picture : f_->pictures()) {
      list.Append(std::make_unique<Fake_Image>(picture));
    }
    return list;
  }
  vek::catalog::DC Get_SubDirList() override {
    vek::catalog::DC list;
    for (auto& folder : f_->folders()) {
      list.Append(std::make_unique<Fake_Directory>(folder));
    }
    return list;
  }
  vek::catalog::Directory_Wide_Access Get_Sub_Directory(
      const std::string& name) override {
    for (auto& folder : f_->folders()) {
      if (folder->name() == name)
        return std::make_unique<Fake_Directory>(folder);
    }
    return nullptr;
  }
  Timestamp Get_Timestamp() override { return f_->date(); }

 private:
  std::shared_ptr<Folder> f_;
};

inline Timestamp Date(int year, int second = 0) {
  return vek::catalog::To_Timestamp(year, 6, 15, 12, 30, second);
}

// The current second as a date.
inline Timestamp Now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  return vek::catalog::To_Timestamp(utc.tm_year + 1900, utc.tm_mon + 1,
                                    utc.tm_mday, utc.tm_hour, utc.tm_min,
                                    utc.tm_sec);
}

// The date as the cache stores it in front of a thumbnail.
inline std::string Date_Bytes(const Timestamp& timestamp) {
  const auto bytes = vek::catalog::To_Bytes(timestamp);
  return std::string(bytes.begin(), bytes.end());
}

using Temp_Dir = test_support::Temp_Dir;

// Collects the log lines written while it lives.
class Log_Capture : public test_support::Log_Capture {
 public:
  // The lines without their time prefix "(d-m-y h:m) ".
  std::vector<std::string> Lines() {
    return test_support::Untimed_Lines(Text());
  }
};

// A steady clock the test moves on by hand. Thread-safe.
class Test_Clock {
 public:
  std::chrono::steady_clock::time_point Now() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::nanoseconds(elapsed_ns_.load()));
  }
  void Advance(std::chrono::nanoseconds by) { elapsed_ns_ += by.count(); }
  // Now, as the cache and the databases take a clock.
  std::function<std::chrono::steady_clock::time_point()> Function() {
    return [this] { return Now(); };
  }

 private:
  // Far from the epoch, so that "a minute ago" is a time too.
  std::atomic<std::int64_t> elapsed_ns_{std::int64_t{1} << 50};
};

// Waits, without sleeping, until condition holds or the timeout passes.
inline bool Spin_Until(const std::function<bool()>& condition,
                       std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace thumbnail_fakes

#endif  // TESTS_CATALOG_THUMBNAIL_FAKES_H_
