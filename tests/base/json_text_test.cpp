/*
 * Checks the compact JSON writer from two sides: a valid document must give the same text as
 * nlohmann's dump(), and strings with invalid UTF-8 must still be written, their bad bytes
 * escaped.
 */
#include "base/json_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/text.hpp"

namespace vornask {
namespace {

using Json = nlohmann::ordered_json;

TEST(JsonText, UsualDocumentsAreNlohmannsOwnText) {
  Json doc = Json::parse(R"({"b":[1,2.5,-3,true,null,"t\u00e9\n\"x\"\u0001"],"a":{"z":1.0,"y":""},"e":[],"o":{}})");
  EXPECT_EQ(compact_json_text(doc), doc.dump());
}

TEST(JsonText, BytesThatAreNoUtf8AreWrittenAsPythonsSurrogateEscapes) {
  // A bad byte b becomes the code unit 0xDC00 + b, so 0xFF gives udcff after the backslash.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\xFF\xFEinvalid.py", R"("\udcff\udcfeinvalid.py")"},
      // A truncated sequence is escaped byte by byte; what follows is itself.
      {"caf\xC3\xA9/\xE2\x82x", "\"caf\xC3\xA9/\\udce2\\udc82x\""},
      {"\xED\xA0\x80", R"("\udced\udca0\udc80")"},  // an encoded surrogate is no UTF-8
      {"tab\t\xFF\"", R"("tab\t\udcff\"")"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
    Json doc = Json::object();
    // The same escaping must hold for a value, a key and an array element.
    doc["path"] = c.in;
    doc[c.in] = Json::array({c.in, 1});
    EXPECT_EQ(compact_json_text(doc), "{\"path\":" + c.want + "," + c.want + ":[" + c.want + ",1]}") << c.in;
  }
}

}  // namespace
}  // namespace vornask
