/*
 * Answers requests whose file name is "selection" in any letter case. It adds, creates, removes
 * and sends picture selections kept in the session, and renders the selection list and selection
 * pages through page::Render. Selection_Handler first checks the user's right to the folder,
 * except for send, then dispatches on the cmd parameter or on name with add or list. Additions
 * work on a copy of the stored selection and store it with Set_Selection only after each bound has
 * passed, so a refused request leaves the session as it was. Changes_Or_Sends picks out, by the
 * same tests as the dispatch, the requests that change or send a selection.
 */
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

// Folds only ASCII A–Z, so "Selection" matches "selection"; every other byte must be equal as it
// stands.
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

// Any parameter whose name contains "img_" anywhere counts as a ticked picture box.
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
  // Replacing an existing name never adds a selection, so a session already at
  // kMax_Session_Selections may still overwrite one.
  return !session.Sel.Is_Selection_Exist(name) &&
         session.Sel.TheMap.size() >= kMax_Session_Selections;
}

// The refusal of a request that would store the selection name holding
// pictures, in place of what is stored under it, when that passes a bound
// of the session's memory; nullptr when it passes none. Called once the
// pictures' count and URL lengths are known to be within their bounds.
const char* Record_Bound_Passed(const session::Session_Type& session,
                                const std::string& name,
                                const selection::ImageSelection& pictures) {
  if (name.size() > kMax_Selection_Name) return kSelection_Name_Too_Long;
  if (Would_Pass_Selection_Count(session, name)) return kToo_Many_Selections;
  // The stored selection's size is taken off before the new one is added, because the new one
  // would replace it. Example: a record of 1000 bytes holding a 300-byte selection under name, and
  // a new 400-byte value, gives 1100 to compare with kMax_Record_Bytes.
  auto stored = session.Sel.TheMap.find(name);
  const std::size_t replaced =
      stored == session.Sel.TheMap.end()
          ? 0
          : selection::Selection_Bytes(name, stored->second);
  if (session::Record_Bytes(session) - replaced +
          selection::Selection_Bytes(name, pictures) >
      session::kMax_Record_Bytes) {
    return kSession_Full;
  }
  return nullptr;
}

// The stored URL is path followed by the picture name, so both lengths count together.
bool URL_Too_Long(const std::string& path, const std::string& picture_name) {
  return path.size() + picture_name.size() > kMax_Picture_URL;
}

// "add" and "create": the ticked pictures appended to a selection. Each
// bound is checked before the new selection is built, or with it, and
// before anything is stored.
void Add_Pictures(const std::string& path, const std::string& command,
                  const web::Parameter_List& parameters,
                  web::Response& response, session::Session_Type& session) {
  std::string name;
  selection::ImageSelection pictures;
  // "add" extends a stored selection and raises Selection_Not_Found when there is none. "create"
  // starts from an empty list under newselection, so an existing name is replaced by the ticked
  // pictures alone.
  if (command == "add") {
    name = parameters.Get("name");
    pictures = Stored_Selection(session, name);
  } else {
    name = parameters.Get("newselection");
  }
  std::size_t ticked = 0;
  bool too_long = false;
  // The first pass only counts and measures, so no selection is built when a bound fails.
  for (std::size_t i = 1; i <= parameters.Count(); ++i) {
    if (!Is_Picture_Box(parameters.Get_Name(i))) continue;
    ++ticked;
    too_long = too_long || URL_Too_Long(path, parameters.Get_Value(i));
  }
  // If the bound were 100, 95 stored pictures plus 10 ticked would be refused as a whole rather
  // than cut off.
  if (pictures.Length() + ticked > kMax_Selection_Pictures) {
    response = Text(kSelection_Full);
    return;
  }
  if (too_long) {
    response = Text(kPicture_URL_Too_Long);
    return;
  }
  // The second pass repeats the same box test, so it appends exactly the boxes counted above.
  for (std::size_t i = 1; i <= parameters.Count(); ++i) {
    if (!Is_Picture_Box(parameters.Get_Name(i))) continue;
    std::string url = path + parameters.Get_Value(i);
    if (log::Debug_On()) {
      log::debug::Log("[Selection] adding " + base::Cut_Field(url));
    }
    pictures.Append(std::move(url));
  }
  // Only the local copy has changed so far, so a refusal leaves the session untouched.
  if (const char* refusal = Record_Bound_Passed(session, name, pictures)) {
    response = Text(refusal);
    return;
  }
  session.Sel.Set_Selection(name, pictures);
  response = Html(Construct_Redirect_Page(path, "redirect.tpl", "images added",
                                          Selection_Page_URL(name)));
}

void Remove_Pictures(const std::string& path,
                     const web::Parameter_List& parameters,
                     web::Response& response, session::Session_Type& session) {
  const std::string name = parameters.Get("name");
  // Here the box values are full stored URLs, not picture names. Each one removes one matching
  // URL, and the result is stored and shown at once with the request's template or
  // "selection.tpl".
  selection::ImageSelection pictures = Stored_Selection(session, name);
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
  // A different file name declines, passing treated back to the dispatcher.
  if (!Same_Text_Any_Case(file_name, "selection")) return treated;

  // A folder the user may not open has no selection pages or commands
  // either: a selection may only gather pictures of directories the user
  // may reach, and a page of one would show the folder. The refusal is the
  // answer. A send checks each picture it attaches.
  const bool sends = parameters.Exist("cmd") && parameters.Get("cmd") == "send";
  // CheckRight returns true when it has put its refusal into response.
  if (!sends && CheckRight(session.User.Allowed_URL, path, response, treated)) {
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
      // An unknown command is still answered, so the chain stops here.
      response = Text("unsupported request ..");
    }
  } else if (parameters.Exist("name")) {
    const std::string name = parameters.Get("name");
    if (parameters.Exist("add")) {
      // The single-picture form creates the selection when the name is new, unlike "add" in
      // Add_Pictures.
      const std::string url = path + parameters.Get("add");
      if (log::Debug_On()) {
        log::debug::Log("[VEK.Server] adding " + base::Cut_Field(url) + " to " +
                        base::Cut_Field(name));
      }
      selection::ImageSelection pictures;
      if (session.Sel.Is_Selection_Exist(name)) {
        pictures = session.Sel.Get_Selection(name);
      }
      // >= because exactly one picture is about to be added.
      if (pictures.Length() >= kMax_Selection_Pictures) {
        response = Text(kSelection_Full);
        return true;
      }
      if (URL_Too_Long(path, parameters.Get("add"))) {
        response = Text(kPicture_URL_Too_Long);
        return true;
      }
      pictures.Append(url);
      if (const char* refusal = Record_Bound_Passed(session, name, pictures)) {
        response = Text(refusal);
        return true;
      }
      session.Sel.Set_Selection(name, pictures);
      response = Text("selection added");
    } else if (parameters.Exist("list")) {
      selection::ImageSelection pictures = Stored_Selection(session, name);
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
    // "list" without a name shows every selection name of the session.
    const selection::SelectionList list = session.Sel.Get_Selection_List();
    // The count's image has a leading blank, so two blanks follow the colon.
    log::debug::Log("Selection Count :  " + std::to_string(list.Length()));
    response = Html(Browse_Selection_List(path, "selectionlist.tpl", list));
  } else {
    response = Text("unknown request ... ");
  }
  return true;
}

bool Changes_Or_Sends(const std::string& file_name,
                      const web::Parameter_List& parameters) {
  // For a name that fails this test Selection_Handler declines, so the answer is false.
  if (!Same_Text_Any_Case(file_name, "selection")) return false;
  if (!parameters.Exist("cmd")) {
    return parameters.Exist("name") && parameters.Exist("add");
  }
  const std::string command = parameters.Get("cmd");
  return command == "add" || command == "create" || command == "remove" ||
         command == "send";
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
  // One "../" per slash after the leading one: "/2007/summer/" gives "../../".
  for (const char character : uri.size() > 1 ? uri.substr(1) : std::string()) {
    if (character == '/') up += "../";
  }
  templates::Tag images;
  templates::Tag links;
  for (std::size_t i = 1; i <= pictures.Length(); ++i) {
    const std::string& url = pictures.Item_At(i);
    images.Append(url);
    // With that prefix, the stored "/2007/a.jpg" becomes the link "../../2007/a.jpg".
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
  // An empty value, as the request may send, counts as absent.
  return value.empty() ? fallback : value;
}

selection::ImageSelection Stored_Selection(const session::Session_Type& session,
                                           const std::string& name) {
  // Raises Selection_Not_Found rather than Manager's Constraint_Error; the name is cut and escaped
  // before it reaches the message.
  if (!session.Sel.Is_Selection_Exist(name)) {
    throw Selection_Not_Found(
        "no selection named \"" +
        base::Escaped(base::Cut_Field(name), base::Escaping::kLog_Line) + "\"");
  }
  return session.Sel.Get_Selection(name);
}

std::string Selection_Page_URL(const std::string& name) {
  // The name is URL-encoded. With no cmd and no add, the present list parameter sends the request
  // to Selection_Handler's branch that renders this one selection.
  return "selection?list=&name=" + web::url::Encode(name);
}

}  // namespace vek::server::selectionhandler
