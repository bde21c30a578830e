// The entity tags and the walk that finds one, which the store and the query
// entry both refuse outside values by.
#include "json/entity_tags.h"

#include <gtest/gtest.h>

#include "json/reader.h"

namespace quilfen {
namespace {

TEST(EntityTags, FoundAtAnyDepthInListsAndMaps) {
  struct Case {
    const char* json;
    std::optional<std::string_view> tag;
  };
  const Case cases[] = {
      {R"({"__type__": "__Node__", "id": 1})", "__Node__"},
      {R"([1, [{"a": {"__type__": "__Edge__"}}]])", "__Edge__"},
      {R"({"x": [[{"__type__": "__Path__"}]]})", "__Path__"},
      {R"({"__type__": "Date"})", std::nullopt},  // a temporal tag is no entity
      {R"({"__type__": 3, "b": "__Node__"})", std::nullopt},
      {R"({"type": "__Node__"})", std::nullopt},
      {R"("__Node__")", std::nullopt},
  };
  for (const Case& c : cases) {
    auto value = json::parse(c.json);
    ASSERT_TRUE(value) << c.json;
    EXPECT_EQ(find_entity_tag(*value), c.tag) << c.json;
  }
}

}  // namespace
}  // namespace quilfen
