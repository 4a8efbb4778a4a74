#ifndef SERVER_PAGE_BUILDER_H_
#define SERVER_PAGE_BUILDER_H_

#include <functional>
#include <string>
#include <vector>

#include "base/exception.h"
#include "catalog/catalog.h"
#include "server/selection.h"
#include "templates/templates.h"

// The two catalogue pages, rendered from templates: the directory page
// (sub-directories and pictures of one directory) and the picture page (one
// picture with the pictures before and after it). Templates are found by
// page::Recurse_Find_Template_File under the configuration's RootPoint
// (server/page.h), else taken from the built-in files. Every vector tag has
// the separator ", "; names are the bare Get_Name of the catalogue objects,
// and the templates escape them where they are used.
//
// Tags of the directory page: URI (text), DIRS (sorted sub-directory
// names), IMAGES (picture names in catalogue order), SELECTIONS.
// Tags of the picture page: URI, IMAGE, NEXT, PREVIOUS (texts; "" at the
// ends of the directory's picture list), SELECTIONS.
//
// The unit has no state; the lists and handles it makes belong to the call.
// Thread-safe.
namespace vek::server::page {

// A template name that does not end in ".tpl" (page::Is_Template_Name):
// the name comes from the request, and any other file of the root point
// (the configuration with the users' passwords, the thumbnail databases,
// the logs) would be rendered as a page.
BASE_DECLARE_REQUEST_EXCEPTION(Forbidden_Template,
                               "VEK.SERVER.PAGE.FORBIDDEN_TEMPLATE");

// Raises Forbidden_Template unless page::Is_Template_Name (template_name).
// Thread-safe.
void Check_Template_Name(const std::string& template_name);

// The template template_name (a bare file name) for the request directory
// uri, rendered with set: found by page::Recurse_Find_Template_File under the
// configuration's RootPoint, else built in. Raises Forbidden_Template, the
// lookup's page::Unsafe_File_Name, templates::Template_Not_Found when the
// template exists nowhere and templates::Template_Error for one that does not
// parse; their messages name the template by its place under the root point
// ("/2007/index.tpl"), not by its disk path.
std::string Render(const std::string& uri, const std::string& template_name,
                   const templates::Translate_Set& set);

// Puts the directories of directories in ascending order of Get_Name, comparing
// the names by byte codes ("Zoo" before "abc", "10" before "9"). Directories
// with equal names come out in no particular order. No handle is released
// or duplicated. Raises base::Constraint_Error for a null element.
void Sort(catalog::DC& directories);

// A vector tag holding Get_Name of every element, in list order. Raises
// base::Constraint_Error for a null element.
templates::Tag To_Vector(const catalog::DC& directories);
templates::Tag To_Vector(const catalog::IC& images);

// Whether a sub-directory, given by its name, may be named on a page or in
// a listing. An empty filter names them all.
using Name_Filter = std::function<bool(const std::string& name)>;

// The directory page of directory for the request directory uri ("/2007/"),
// with the selection names selection_list, rendered from the template file
// template_name, a bare file name ("index.tpl"). Only the sub-directories
// that shown_directory keeps are named. directory stays the caller's.
// Raises base::Constraint_Error for a null directory, Forbidden_Template, the
// lookup's page::Unsafe_File_Name, templates::Template_Not_Found when the
// template exists nowhere, templates::Template_Error for a template that does
// not parse, and the catalogue's exceptions unchanged.
std::string Browse(const std::string& uri, catalog::Directory* directory,
                   const selection::SelectionList& selection_list,
                   const std::string& template_name,
                   const Name_Filter& shown_directory = {});

// Leaves out of names those that filter does not keep, keeping the order of
// the others; an empty filter leaves the list as it is.
void Keep_Shown(std::vector<std::string>& names, const Name_Filter& filter);

// The picture page of image, a picture of directory, rendered from
// template_name (a bare file name). NEXT and PREVIOUS are the names around
// the first picture of directory's list named like image (exact comparison);
// both are
// "" when the list holds no such name. directory and image stay the caller's.
// Raises as Browse does, and base::Constraint_Error for a null image.
std::string Browse_File(const std::string& uri,
                        const std::string& template_name,
                        catalog::Directory* directory,
                        const catalog::Image* image,
                        const selection::SelectionList& selection_list);

}  // namespace vek::server::page

#endif  // SERVER_PAGE_BUILDER_H_
