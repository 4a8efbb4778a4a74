#include "server/selection_handler.h"

#include <utility>

#include "base/escape.h"
#include "base/log.h"
#include "server/handlers.h"
#include "server/page.h"
#include "server/page_builder.h"
#include "server/selection_mail.h"
#include "server/selection_tags.h"
#include "server/server.h"
#include "templates/templates.h"
#include "web/url.h"

namespace vek::server::selectionhandler {

namespace {

bool Same_Text_Any_Case(const std::string& left, const std::string& right) {
  if (left.size() != right.size()) return false;
  for (std::size_t i = 0; i < left.size(); ++i) {
    char left_lower = left[i];
    char right_lower = right[i];
    if (left_lower >= 'A' && left_lower <= 'Z') left_lower += 'a' - 'A';
    if (right_lower >= 'A' && right_lower <= 'Z') right_lower += 'a' - 'A';
    if (left_lower != right_lower) return false;
  }
  return true;
}

bool Is_Picture_Box(const std::string& name) {
  return name.find("img_") != std::string::npos;
}

web::Response Text(std::string body) {
  return web::Response::Build("text/plain", std::move(body));
}

web::Response Html(std::string body) {
  return web::Response::Build("text/html", std::move(body));
}

// Whether storing a selection under name would make one more than a
// session may hold.
bool Would_Pass_Selection_Count(const session::Session_Type& session,
                                const std::string& name) {
  return !session.Sel.Is_Selection_Exist(name) &&
         session.Sel.TheMap.size() >= kMax_Session_Selections;
}

// "add" and "create": the ticked pictures appended to a selection.
void Add_Pictures(const std::string& path, const std::string& command,
                  const web::Parameter_List& parameters,
                  web::Response& response, session::Session_Type& session) {
  std::string name;
  selection::ImageSelection pictures;
  if (command == "add") {
    name = parameters.Get("name");
    pictures = session.Sel.Get_Selection(name);
  } else {
    name = parameters.Get("newselection");
  }
  std::size_t ticked = 0;
  for (std::size_t i = 1; i <= parameters.Count(); ++i) {
    if (Is_Picture_Box(parameters.Get_Name(i))) ++ticked;
  }
  if (pictures.Length() + ticked > kMax_Selection_Pictures) {
    response = Text(kSelection_Full);
    return;
  }
  if (Would_Pass_Selection_Count(session, name)) {
    response = Text(kToo_Many_Selections);
    return;
  }
  for (std::size_t i = 1; i <= parameters.Count(); ++i) {
    if (!Is_Picture_Box(parameters.Get_Name(i))) continue;
    std::string url = path + parameters.Get_Value(i);
    if (log::Debug_On()) {
      log::debug::Log("[Selection] adding " + base::Cut_Field(url));
    }
    pictures.Append(std::move(url));
  }
  session.Sel.Set_Selection(name, pictures);
  response = Html(Construct_Redirect_Page(path, "redirect.tpl", "images added",
                                          Selection_Page_URL(name)));
}

void Remove_Pictures(const std::string& path,
                     const web::Parameter_List& parameters,
                     web::Response& response, session::Session_Type& session) {
  const std::string name = parameters.Get("name");
  selection::ImageSelection pictures = session.Sel.Get_Selection(name);
  for (std::size_t i = 1; i <= parameters.Count(); ++i) {
    if (!Is_Picture_Box(parameters.Get_Name(i))) continue;
    const std::string& url = parameters.Get_Value(i);
    if (log::Debug_On()) {
      log::debug::Log("[Selection] remove " + base::Cut_Field(url));
    }
    pictures.Remove(url);
  }
  session.Sel.Set_Selection(name, pictures);
  response = Html(Browse_Selection(
      path, Default(parameters.Get("template"), "selection.tpl"), name,
      pictures));
}

}  // namespace

bool Selection_Handler(const std::string& path, const std::string& file_name,
                       const web::Parameter_List& parameters,
                       web::Response& response, session::Session_Type& session,
                       bool treated) {
  if (!Same_Text_Any_Case(file_name, "selection")) return treated;

  // A selection may only gather pictures of directories the user may reach;
  // the refusal is the answer.
  const bool adds_pictures =
      (parameters.Exist("cmd") &&
       (parameters.Get("cmd") == "add" || parameters.Get("cmd") == "create")) ||
      (!parameters.Exist("cmd") && parameters.Exist("name") &&
       parameters.Exist("add"));
  if (adds_pictures &&
      CheckRight(session.User.Allowed_URL, path, response, treated)) {
    return true;
  }

  if (parameters.Exist("cmd")) {
    const std::string command = parameters.Get("cmd");
    if (command == "add" || command == "create") {
      Add_Pictures(path, command, parameters, response, session);
    } else if (command == "send") {
      Send_Selection(path, parameters, response, session);
    } else if (command == "remove") {
      Remove_Pictures(path, parameters, response, session);
    } else {
      response = Text("unsupported request ..");
    }
  } else if (parameters.Exist("name")) {
    const std::string name = parameters.Get("name");
    if (parameters.Exist("add")) {
      const std::string url = path + parameters.Get("add");
      if (log::Debug_On()) {
        log::debug::Log("[VEK.Server] adding " + base::Cut_Field(url) + " to " +
                        base::Cut_Field(name));
      }
      selection::ImageSelection pictures;
      if (session.Sel.Is_Selection_Exist(name)) {
        pictures = session.Sel.Get_Selection(name);
      }
      if (pictures.Length() >= kMax_Selection_Pictures) {
        response = Text(kSelection_Full);
        return true;
      }
      if (Would_Pass_Selection_Count(session, name)) {
        response = Text(kToo_Many_Selections);
        return true;
      }
      pictures.Append(url);
      session.Sel.Set_Selection(name, pictures);
      response = Text("selection added");
    } else if (parameters.Exist("list")) {
      selection::ImageSelection pictures = session.Sel.Get_Selection(name);
      if (log::Debug_On()) {
        log::debug::Log("Browsing Selection " + base::Cut_Field(name));
      }
      response = Html(Browse_Selection(
          path, Default(parameters.Get("template"), "selection.tpl"), name,
          pictures));
    } else {
      response = Text("unknown request ... ");
    }
  } else if (parameters.Exist("list")) {
    const selection::SelectionList list = session.Sel.Get_Selection_List();
    // The count's image has a leading blank, so two blanks follow the colon.
    log::debug::Log("Selection Count :  " + std::to_string(list.Length()));
    response = Html(Browse_Selection_List(path, "selectionlist.tpl", list));
  } else {
    response = Text("unknown request ... ");
  }
  return true;
}

std::string Browse_Selection_List(
    const std::string& uri, const std::string& template_name,
    const selection::SelectionList& selection_list) {
  templates::Translate_Set set;
  set.Insert(templates::Assoc("URI", uri));
  set.Insert(templates::Assoc("SELECTIONS", Get_Selections(selection_list)));
  return page::Render(uri, template_name, set);
}

std::string Browse_Selection(const std::string& uri,
                             const std::string& template_name,
                             const std::string& name,
                             const selection::ImageSelection& pictures) {
  // Stored URLs start at the catalogue root, below the host's URL prefix
  // the page does not know; links relative to the page's own directory
  // reach the picture with any prefix.
  std::string up;
  for (const char character : uri.size() > 1 ? uri.substr(1) : std::string()) {
    if (character == '/') up += "../";
  }
  templates::Tag images;
  templates::Tag links;
  for (std::size_t i = 1; i <= pictures.Length(); ++i) {
    const std::string& url = pictures.Item_At(i);
    images.Append(url);
    links.Append(up + (url.empty() || url[0] != '/' ? url : url.substr(1)));
  }
  templates::Translate_Set set;
  set.Insert(templates::Assoc("URI", uri));
  set.Insert(templates::Assoc("IMAGES", std::move(images)));
  set.Insert(templates::Assoc("LINKS", std::move(links)));
  set.Insert(templates::Assoc("SELECTION_NAME", name));
  return page::Render(uri, template_name, set);
}

std::string Construct_Redirect_Page(const std::string& uri,
                                    const std::string& template_name,
                                    const std::string& redirect_message,
                                    const std::string& redirect_url) {
  templates::Translate_Set set;
  set.Insert(templates::Assoc("REDIRECT_MESSAGE", redirect_message));
  set.Insert(templates::Assoc("REDIRECT", redirect_url));
  return page::Render(uri, template_name, set);
}

std::string Default(const std::string& value, const std::string& fallback) {
  return value.empty() ? fallback : value;
}

std::string Selection_Page_URL(const std::string& name) {
  return "selection?list=&name=" + web::url::Encode(name);
}

}  // namespace vek::server::selectionhandler
