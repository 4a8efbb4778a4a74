/*
 * Registers each entry of kFiles with the embedded-file store once, under its name followed by
 * ".gz" and with a file time built from the entry's calendar fields. Init and Initialized share
 * the flag initialized, which is read and written only while mutex is held, so several threads
 * calling Init at once still register the table a single time. LocalTime turns one entry's fields
 * into a std::time_t through std::mktime and raises base::Constraint_Error when the C library can
 * give no time for them.
 */
#include "server/res.h"

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "base/exception.h"
#include "server/res_content.h"
#include "web/embedded.h"

namespace res {
namespace {

// One built-in file: its name, a pointer to its content from res_content.h, and its file time as
// local calendar fields, with month and day counted from 1.
struct File {
  const char* name;
  const std::string_view* content;
  int year, month, day, hour, minute, second;
};

// Registration order and file times of the built-in files.
constexpr File kFiles[] = {
    {"BB.png", &bb_png::Content, 2006, 11, 5, 15, 26, 12},
    {"BR.png", &br_png::Content, 2006, 11, 5, 15, 39, 28},
    {"Logopelmor.png", &logopelmor_png::Content, 2006, 11, 11, 12, 37, 18},
    {"Logopelmorbackground.png", &logopelmorbackground_png::Content, 2006, 11,
     25, 15, 42, 18},
    {"Makefile", &makefile::Content, 2006, 12, 17, 17, 14, 14},
    {"RR.png", &rr_png::Content, 2006, 11, 5, 15, 25, 48},
    {"image.css", &image_css::Content, 2007, 1, 20, 14, 15, 44},
    {"image.tpl", &image_tpl::Content, 2007, 2, 20, 18, 22, 22},
    {"index.tpl", &index_tpl::Content, 2007, 2, 20, 18, 20, 18},
    {"redirect.tpl", &redirect_tpl::Content, 2006, 11, 11, 10, 42, 26},
    {"selection.tpl", &selection_tpl::Content, 2007, 2, 20, 18, 20, 56},
    {"selection_2m.tpl", &selection_2m_tpl::Content, 2007, 2, 10, 10, 0, 22},
    {"selection_full.tpl", &selection_full_tpl::Content, 2006, 12, 27, 9, 58,
     8},
    {"selectionlist.tpl", &selectionlist_tpl::Content, 2006, 11, 11, 16, 13, 6},
};

std::mutex mutex;
bool initialized = false;  // guarded by mutex

// std::tm counts years from 1900 and months from 0, hence the two offsets.
std::time_t LocalTime(const File& file) {
  std::tm broken_down{};
  broken_down.tm_year = file.year - 1900;
  broken_down.tm_mon = file.month - 1;
  broken_down.tm_mday = file.day;
  broken_down.tm_hour = file.hour;
  broken_down.tm_min = file.minute;
  broken_down.tm_sec = file.second;
  broken_down.tm_isdst = -1;  // whatever daylight saving held on that date
  std::time_t time = std::mktime(&broken_down);
  // std::mktime returns -1 when the fields have no representable local time; the name of the file
  // goes into the message.
  if (time == static_cast<std::time_t>(-1)) {
    throw base::Constraint_Error(std::string("res: no local time for ") +
                                 file.name);
  }
  return time;
}

}  // namespace

void Init() {
  std::lock_guard<std::mutex> lock(mutex);
  // Later calls return here, so the store never receives the same file twice.
  if (initialized) return;
  initialized = true;
  for (const File& file : kFiles) {
    // The lock guard releases mutex also when LocalTime raises out of this loop.
    web::embedded::Register(std::string(file.name) + ".gz",
                            std::string(*file.content), LocalTime(file));
  }
}

// Takes the lock so that the flag is read consistently with a concurrent Init.
bool Initialized() {
  std::lock_guard<std::mutex> lock(mutex);
  return initialized;
}

}  // namespace res
