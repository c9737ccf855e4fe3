// POST /notes {"key", "text"}: writes a note under a key. Notes are not
// stored; they exist only as events on the notes channel.
#include <string>

#include "models/wsdemo/demo.hpp"
#include "models/wsdemo/request_body.hpp"

namespace wsdemo {

void Handle_post_notes(twinapi::Ctx& c) {
  const json::object* body = BodyObject(c);
  if (body == nullptr) return;
  const std::optional<std::string> key = NonEmptyText(*body, "key");
  if (!key) return Refuse(c, 422, "key must be a non-empty text");
  const json::value* text = body->if_contains("text");
  if (text == nullptr || !text->is_string()) return Refuse(c, 422, "text must be a text");

  json::object note{{"key", *key}, {"text", *text}};
  EmitMessage(c, kNote, note);
  c.JSON(201, note);
}

}  // namespace wsdemo
