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

std::string Render(const std::string& URI, const std::string& Template,
                   const templates::Translate_Set& set) {
  Check_Template_Name(Template);
  const std::string file =
      Recurse_Find_Template_File(Config().RootPoint, URI, Template) + Template;
  return templates::Parse(file, set, &Built_In);
}

}  // namespace

void Check_Template_Name(const std::string& Template) {
  if (!Is_Template_Name(Template)) {
    throw Forbidden_Template("vek-server-page: template " + Template +
                             " is not a template (.tpl)");
  }
}

void Sort(catalog::DC& D) {
  // Names are asked once each, not once per comparison.
  std::vector<std::pair<std::string, catalog::Directory_Wide_Access>> entries;
  entries.reserve(D.Length());
  for (catalog::Directory_Wide_Access& handle : D.Col()) {
    std::string name = Not_Null(handle)->Get_Name();
    entries.emplace_back(std::move(name), std::move(handle));
  }
  D.Clear();
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& entry : entries) D.Append(std::move(entry.second));
}

templates::Tag To_Vector(const catalog::DC& D) {
  templates::Tag tag;
  for (const catalog::Directory_Wide_Access& handle : D.Col()) {
    tag.Append(Not_Null(handle)->Get_Name());
  }
  return tag;
}

templates::Tag To_Vector(const catalog::IC& Im) {
  templates::Tag tag;
  for (const catalog::Image_Wide_Access& handle : Im.Col()) {
    tag.Append(Not_Null(handle)->Get_Name());
  }
  return tag;
}

std::string Browse(const std::string& URI, catalog::Directory* D,
                   const selection::SelectionList& SL,
                   const std::string& Template) {
  Not_Null(D);
  templates::Tag selections = selectionhandler::Get_Selections(SL);
  catalog::DC dirs;
  catalog::IC images;
  D->Get_Lists(dirs, images);
  Sort(dirs);
  templates::Translate_Set set;
  set.Insert(templates::Assoc("URI", URI));
  set.Insert(templates::Assoc("DIRS", To_Vector(dirs)));
  set.Insert(templates::Assoc("IMAGES", To_Vector(images)));
  set.Insert(templates::Assoc("SELECTIONS", std::move(selections)));
  catalog::Free(dirs);
  catalog::Free(images);
  return Render(URI, Template, set);
}

std::string Browse_File(const std::string& URI, const std::string& TemplateName,
                        catalog::Directory* D, const catalog::Image* I,
                        const selection::SelectionList& SL) {
  Not_Null(D);
  Not_Null(I);
  const std::string name = I->Get_Name();
  std::string previous;
  std::string next;
  {
    catalog::IC images = D->Get_ImageList();
    for (std::size_t p = 1; p <= images.Length(); ++p) {
      if (Not_Null(images.Item(p))->Get_Name() != name) continue;
      if (p < images.Length()) next = Not_Null(images.Item(p + 1))->Get_Name();
      if (p > 1) previous = images.Item(p - 1)->Get_Name();
      break;
    }
    catalog::Free(images);
  }
  templates::Translate_Set set;
  set.Insert(templates::Assoc("URI", URI));
  set.Insert(templates::Assoc("IMAGE", name));
  set.Insert(templates::Assoc("NEXT", std::move(next)));
  set.Insert(templates::Assoc("PREVIOUS", std::move(previous)));
  set.Insert(
      templates::Assoc("SELECTIONS", selectionhandler::Get_Selections(SL)));
  return Render(URI, TemplateName, set);
}

}  // namespace vek::server::page
