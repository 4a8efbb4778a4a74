#include "server/page_builder.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "server/page.h"
#include "server/selection_tags.h"
#include "server/server.h"
#include "web/embedded.h"

namespace vek::server::page {

namespace {

template <typename Handle>
const Handle& Not_Null(const Handle& handle) {
  if (handle == nullptr) {
    throw base::Constraint_Error("vek-server-page: null catalogue handle");
  }
  return handle;
}

// The built-in files come before the disk, so that the lookup's empty
// prefix ("use the built-in file") is honoured even when a file of the same
// name lies in the working directory.
std::optional<std::string> Built_In(const std::string& name) {
  if (!web::embedded::Exists(name)) return std::nullopt;
  return web::embedded::Content(name);
}

}  // namespace

std::string Render(const std::string& uri, const std::string& template_name,
                   const templates::Translate_Set& set) {
  // The name may come from the request.
  Check_Template_Name(template_name);
  const std::string& root = Config().RootPoint;
  const std::string directory =
      Recurse_Find_Template_File(root, uri, template_name);
  // Errors reach the error page: they name the template by its place under
  // the root point ("/2007/index.tpl"), never by its path on disk.
  const std::string shown = (directory.compare(0, root.size(), root) == 0
                                 ? directory.substr(root.size())
                                 : directory) +
                            template_name;
  return templates::Parse(directory + template_name, set, &Built_In, shown);
}

void Check_Template_Name(const std::string& template_name) {
  if (!Is_Template_Name(template_name)) {
    throw Forbidden_Template("vek-server-page: template " + template_name +
                             " is not a template (.tpl)");
  }
}

void Sort(catalog::DC& directories) {
  // Names are asked once each, not once per comparison.
  std::vector<std::pair<std::string, catalog::Directory_Wide_Access>> entries;
  entries.reserve(directories.Length());
  for (catalog::Directory_Wide_Access& handle : directories.Col()) {
    std::string name = Not_Null(handle)->Get_Name();
    entries.emplace_back(std::move(name), std::move(handle));
  }
  directories.Clear();
  std::sort(entries.begin(), entries.end(),
            [](const auto& left, const auto& right) {
              return left.first < right.first;
            });
  for (auto& entry : entries) directories.Append(std::move(entry.second));
}

void Keep_Shown(std::vector<std::string>& names, const Name_Filter& filter) {
  if (!filter) return;
  std::erase_if(names,
                [&filter](const std::string& name) { return !filter(name); });
}

templates::Tag To_Vector(const catalog::DC& directories) {
  templates::Tag tag;
  for (const catalog::Directory_Wide_Access& handle : directories.Col()) {
    tag.Append(Not_Null(handle)->Get_Name());
  }
  return tag;
}

templates::Tag To_Vector(const catalog::IC& images) {
  templates::Tag tag;
  for (const catalog::Image_Wide_Access& handle : images.Col()) {
    tag.Append(Not_Null(handle)->Get_Name());
  }
  return tag;
}

std::string Browse(const std::string& uri, catalog::Directory* directory,
                   const selection::SelectionList& selection_list,
                   const std::string& template_name,
                   const Name_Filter& shown_directory) {
  Not_Null(directory);
  templates::Tag selections = selectionhandler::Get_Selections(selection_list);
  // Names only: the page shows nothing else of the entries, and a page of
  // a thousand pictures would otherwise make and free two objects for each.
  std::vector<std::string> dirs;
  std::vector<std::string> images;
  directory->Get_Names(dirs, images);
  Keep_Shown(dirs, shown_directory);
  // As Sort orders the directories: by byte codes.
  std::sort(dirs.begin(), dirs.end());
  templates::Translate_Set set;
  set.Insert(templates::Assoc("URI", uri));
  set.Insert(templates::Assoc("DIRS", templates::Tag(std::move(dirs))));
  set.Insert(templates::Assoc("IMAGES", templates::Tag(std::move(images))));
  set.Insert(templates::Assoc("SELECTIONS", std::move(selections)));
  return Render(uri, template_name, set);
}

std::string Browse_File(const std::string& uri,
                        const std::string& template_name,
                        catalog::Directory* directory,
                        const catalog::Image* image,
                        const selection::SelectionList& selection_list) {
  Not_Null(directory);
  Not_Null(image);
  const std::string name = image->Get_Name();
  std::string previous;
  std::string next;
  {
    catalog::IC images = directory->Get_ImageList();
    for (std::size_t position = 1; position <= images.Length(); ++position) {
      if (Not_Null(images.Item(position))->Get_Name() != name) continue;
      if (position < images.Length()) {
        next = Not_Null(images.Item(position + 1))->Get_Name();
      }
      if (position > 1) previous = images.Item(position - 1)->Get_Name();
      break;
    }
  }
  templates::Translate_Set set;
  set.Insert(templates::Assoc("URI", uri));
  set.Insert(templates::Assoc("IMAGE", name));
  set.Insert(templates::Assoc("NEXT", std::move(next)));
  set.Insert(templates::Assoc("PREVIOUS", std::move(previous)));
  set.Insert(templates::Assoc(
      "SELECTIONS", selectionhandler::Get_Selections(selection_list)));
  return Render(uri, template_name, set);
}

}  // namespace vek::server::page
