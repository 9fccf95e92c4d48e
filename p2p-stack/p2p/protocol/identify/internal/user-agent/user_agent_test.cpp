/*
 * Runs the agent string builder over a table of build records, one for each way the version is
 * chosen, and then checks the default string made from the test program's own record.
 */
#include "p2p-stack/p2p/protocol/identify/internal/user-agent/user_agent.h"

#include <gtest/gtest.h>

namespace p2p::identify::useragent {
namespace {

TEST(UserAgentTest, FromTheBuildRecord) {
  struct Case {
    const char* name;
    std::optional<BuildInfo> info;
    std::string want;
  };
  const std::string rev = "0123456789abcdef";
  // The release row sets the modified flag on purpose: "-dirty" belongs to "(devel)" builds only,
  // so "v1.1.2" must come out unchanged. The short revision row has fewer than the 9 characters
  // normally kept.
  const Case cases[] = {
      {"release", BuildInfo{"zerla-agent", "v1.1.2", rev, true}, "zerla-agent@v1.1.2"},
      {"devel", BuildInfo{"zerla-agent", "(devel)", rev, false}, "zerla-agent@012345678"},
      {"devel, modified", BuildInfo{"zerla-agent", "(devel)", rev, true},
       "zerla-agent@012345678-dirty"},
      {"short revision", BuildInfo{"zerla-agent", "(devel)", "abc", false}, "zerla-agent@abc"},
      {"no version", BuildInfo{"zerla-agent", "", rev, false}, "zerla-p2p"},
      {"no record", std::nullopt, "zerla-p2p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FromBuildInfo(c.info), c.want);
  }
  // This build's record names the program.
  EXPECT_TRUE(DefaultUserAgent().starts_with("zerla-agent@")) << DefaultUserAgent();
}

}  // namespace
}  // namespace p2p::identify::useragent
