#include "server/selection_handler.h"

#include <optional>
#include <utility>

#include "catalog/log.h"
#include "server/handlers.h"
#include "server/page.h"
#include "server/page_builder.h"
#include "server/selection_mail.h"
#include "server/selection_tags.h"
#include "server/server.h"
#include "templates/templates.h"
#include "web/embedded.h"
#include "web/url.h"

namespace vek::server::selectionhandler {

namespace {

bool Same_Text_Any_Case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The built-in files come before the disk, so that the lookup's empty
// prefix selects the built-in file even when the working directory holds a
// file of that name.
std::optional<std::string> Built_In(const std::string& name) {
  if (!web::embedded::Exists(name)) return std::nullopt;
  return web::embedded::Content(name);
}

std::string Render(const std::string& URI, const std::string& TemplateName,
                   const templates::Translate_Set& set) {
  // The selection page takes its template name from the request.
  page::Check_Template_Name(TemplateName);
  const std::string dir =
      page::Recurse_Find_Template_File(Config().RootPoint, URI, TemplateName);
  return templates::Parse(dir + TemplateName, set, &Built_In);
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

// "add" and "create": the ticked pictures appended to a selection.
void Add_Pictures(const std::string& Path, const std::string& C,
                  const web::Parameter_List& Parameters,
                  web::Response& Response, session::Session_Type& Session) {
  std::string name;
  selection::ImageSelection sel;
  if (C == "add") {
    name = Parameters.Get("name");
    sel = Session.Sel.Get_Selection(name);
  } else {
    name = Parameters.Get("newselection");
  }
  std::size_t ticked = 0;
  for (std::size_t i = 1; i <= Parameters.Count(); ++i) {
    if (Is_Picture_Box(Parameters.Get_Name(i))) ++ticked;
  }
  if (sel.Length() + ticked > kMax_Selection_Pictures) {
    Response = Text(kSelection_Full);
    return;
  }
  for (std::size_t i = 1; i <= Parameters.Count(); ++i) {
    if (!Is_Picture_Box(Parameters.Get_Name(i))) continue;
    std::string url = Path + Parameters.Get_Value(i);
    log::debug::Log("[Selection] adding " + url);
    sel.Append(std::move(url));
  }
  Session.Sel.Set_Selection(name, sel);
  Response = Html(Construct_Redirect_Page(Path, "redirect.tpl", "images added",
                                          Selection_Page_URL(name)));
}

void Remove_Pictures(const std::string& Path,
                     const web::Parameter_List& Parameters,
                     web::Response& Response, session::Session_Type& Session) {
  const std::string name = Parameters.Get("name");
  selection::ImageSelection sel = Session.Sel.Get_Selection(name);
  for (std::size_t i = 1; i <= Parameters.Count(); ++i) {
    if (!Is_Picture_Box(Parameters.Get_Name(i))) continue;
    const std::string& url = Parameters.Get_Value(i);
    log::debug::Log("[Selection] remove " + url);
    sel.Remove(url);
  }
  Session.Sel.Set_Selection(name, sel);
  Response = Html(Browse_Selection(
      Path, Default(Parameters.Get("template"), "selection.tpl"), name, sel));
}

}  // namespace

bool Selection_Handler(const std::string& Path, const std::string& Filename,
                       const web::Parameter_List& Parameters,
                       web::Response& Response, session::Session_Type& Session,
                       bool Treated) {
  if (!Same_Text_Any_Case(Filename, "selection")) return Treated;

  // A selection may only gather pictures of directories the user may reach;
  // the refusal is the answer.
  const bool adds_pictures =
      (Parameters.Exist("cmd") &&
       (Parameters.Get("cmd") == "add" || Parameters.Get("cmd") == "create")) ||
      (!Parameters.Exist("cmd") && Parameters.Exist("name") &&
       Parameters.Exist("add"));
  if (adds_pictures &&
      CheckRight(Session.User.Allowed_URL, Path, Response, Treated)) {
    return true;
  }

  if (Parameters.Exist("cmd")) {
    const std::string C = Parameters.Get("cmd");
    if (C == "add" || C == "create") {
      Add_Pictures(Path, C, Parameters, Response, Session);
    } else if (C == "send") {
      Send_Selection(Path, Parameters, Response, Session);
    } else if (C == "remove") {
      Remove_Pictures(Path, Parameters, Response, Session);
    } else {
      Response = Text("unsupported request ..");
    }
  } else if (Parameters.Exist("name")) {
    const std::string name = Parameters.Get("name");
    if (Parameters.Exist("add")) {
      const std::string url = Path + Parameters.Get("add");
      log::debug::Log("[VEK.Server] adding " + url + " to " + name);
      selection::ImageSelection sel;
      if (Session.Sel.Is_Selection_Exist(name)) {
        sel = Session.Sel.Get_Selection(name);
      }
      if (sel.Length() >= kMax_Selection_Pictures) {
        Response = Text(kSelection_Full);
        return true;
      }
      sel.Append(url);
      Session.Sel.Set_Selection(name, sel);
      Response = Text("selection added");
    } else if (Parameters.Exist("list")) {
      selection::ImageSelection sel = Session.Sel.Get_Selection(name);
      log::debug::Log("Browsing Selection " + name);
      Response = Html(Browse_Selection(
          Path, Default(Parameters.Get("template"), "selection.tpl"), name,
          sel));
    } else {
      Response = Text("unknown request ... ");
    }
  } else if (Parameters.Exist("list")) {
    const selection::SelectionList list = Session.Sel.Get_Selection_List();
    // The count's image has a leading blank, so two blanks follow the colon.
    log::debug::Log("Selection Count :  " + std::to_string(list.Length()));
    Response = Html(Browse_Selection_List(Path, "selectionlist.tpl", list));
  } else {
    Response = Text("unknown request ... ");
  }
  return true;
}

std::string Browse_Selection_List(const std::string& URI,
                                  const std::string& TemplateName,
                                  const selection::SelectionList& Selection) {
  templates::Translate_Set set;
  set.Insert(templates::Assoc("URI", URI));
  set.Insert(templates::Assoc("SELECTIONS", Get_Selections(Selection)));
  return Render(URI, TemplateName, set);
}

std::string Browse_Selection(const std::string& URI,
                             const std::string& TemplateName,
                             const std::string& Name,
                             const selection::ImageSelection& Sel) {
  // Stored URLs start at the catalogue root, below the host's URL prefix
  // the page does not know; links relative to the page's own directory
  // reach the picture with any prefix.
  std::string up;
  for (const char c : URI.size() > 1 ? URI.substr(1) : std::string()) {
    if (c == '/') up += "../";
  }
  templates::Tag images;
  templates::Tag links;
  for (std::size_t i = 1; i <= Sel.Length(); ++i) {
    const std::string& url = Sel.Item_At(i);
    images.Append(url);
    links.Append(up + (url.empty() || url[0] != '/' ? url : url.substr(1)));
  }
  templates::Translate_Set set;
  set.Insert(templates::Assoc("URI", URI));
  set.Insert(templates::Assoc("IMAGES", std::move(images)));
  set.Insert(templates::Assoc("LINKS", std::move(links)));
  set.Insert(templates::Assoc("SELECTION_NAME", Name));
  return Render(URI, TemplateName, set);
}

std::string Construct_Redirect_Page(const std::string& URI,
                                    const std::string& TemplateName,
                                    const std::string& RedirectMessage,
                                    const std::string& RedirectURL) {
  templates::Translate_Set set;
  set.Insert(templates::Assoc("REDIRECT_MESSAGE", RedirectMessage));
  set.Insert(templates::Assoc("REDIRECT", RedirectURL));
  return Render(URI, TemplateName, set);
}

std::string Default(const std::string& S1, const std::string& Default) {
  return S1.empty() ? Default : S1;
}

std::string Selection_Page_URL(const std::string& Name) {
  return "selection?list=&name=" + web::url::Encode(Name);
}

}  // namespace vek::server::selectionhandler
