#include "app/kernel/version.h"

#include "app/kernel/commands.h"
#include "app/kernel/test_fixture.h"

namespace tamrix::kernel {
namespace {

using namespace testing;

TEST(EngineVersion, ParsesTheFirstVersionToken) {
  struct Case {
    std::string out;
    std::optional<std::string> want;
  } cases[] = {
      {"Kelvan Orbis v1.19.2 linux amd64", "1.19.2"},
      {"x v1.19.2-alpha y", "1.19.2"},
      {"1.2.3.4", "1.2.3"},
      {"only 1.19 and v1.x.2", std::nullopt},
      {"+1.2.3", "+1.2.3"},
      {"01.02.03", "01.02.03"},
      {"4294967296.1.1 then 4294967295.0.9", "4294967295.0.9"},
      {"V1.2.3", std::nullopt},
      {"vv1.2.3", std::nullopt},
      {"1.2. 1.2.x 1..3 ++1.2.3 -1.2.3 1.-2.3 1.2.+3", std::nullopt},
      {"a\xE3\x80\x80" "2.0.0\xC2\xA0z", "2.0.0"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseVersion(c.out), c.want) << c.out;
}

class VersionRun : public EngineFixture {
 protected:
  AppResult<std::string> Version(std::chrono::milliseconds limit = kVersionRunLimit) {
    return Run(CoreVersionInstalled(h.handle(), limit));
  }
};

TEST_F(VersionRun, ReadsWhatTheProgramPrints) {
  struct Case {
    const char* script;
    std::string want;  // a version, or the error's display text
  } cases[] = {
      {R"(test "$1" = "-v" && test "$#" = 1 && echo "Kelvan Orbis v1.19.2 linux")", "1.19.2"},
      {R"(echo "core v2.0.1" >&2)", "2.0.1"},
      {R"(echo v3.1.4; exit 9)", "3.1.4"},
      {R"(true)", "kernel: could not parse version from: "},
      {R"(echo "  no version here "; echo " 1.19 " >&2)", "kernel: could not parse version from: no version here \n  1.19"},
  };
  for (const auto& c : cases) {
    UseScript(c.script);
    auto v = Version();
    EXPECT_EQ(v.ok() ? *v : v.error().Display(), c.want) << c.script;
  }
}

TEST_F(VersionRun, AHungProgramIsKilledAtTheLimit) {
  UseScript("exec sleep 30");
  auto v = Version(300ms);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Display(), "kernel: run " + h.ResourceDir() + "/veltrane-core -v: timed out after 0.3s");
}

TEST_F(VersionRun, MissingOrUnrunnableProgram) {
  ::unlink((h.ResourceDir() + "/veltrane-core").c_str());
  auto missing = Version();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Display().rfind("kernel: kernel binary not found (tried " + h.ResourceDir() +
                                                "/veltrane-core",
                                            0),
            0u);
  // A directory of that name is not the program.
  std::filesystem::create_directory(h.ResourceDir() + "/veltrane-core");
  EXPECT_FALSE(Version().ok());
  std::filesystem::remove(h.ResourceDir() + "/veltrane-core");

  std::ofstream(h.root() + "/plain") << "";
  UseEngine(h.root() + "/plain");
  auto denied = Version();
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().Display(),
            "kernel: run " + h.ResourceDir() + "/veltrane-core -v: Permission denied (os error 13)");
}

}  // namespace
}  // namespace tamrix::kernel
