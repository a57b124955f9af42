// The first page's floor lays the page out with the program's own fonts, as the installer's kit
// does: a family list as the style sheets write it ("\"Roboto\", ...") must reach Pango as names
// it knows, or every text of the floor is measured in the fallback font.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <sys/wait.h>

namespace stdfs = std::filesystem;

namespace {

// The floor's program copied into a new folder beside the UI files, as the bench places it; the
// folder lies where the tests' machines lie, whose programs are run from there.
struct PlacedFloor {
  stdfs::path dir;
  PlacedFloor() {
    std::error_code ec;
    stdfs::create_directories(WINSIM_TEST_ROOT_DEFAULT, ec);
    std::string tmpl = std::string(WINSIM_TEST_ROOT_DEFAULT) + "/first-page-floor-XXXXXX";
    if (!mkdtemp(tmpl.data())) return;
    dir = tmpl;
    stdfs::copy_file(FIRST_PAGE_FLOOR, dir / "first_page_floor");
    stdfs::create_directory_symlink(UI_SOURCE_DIR, dir / "ui");
  }
  ~PlacedFloor() {
    std::error_code ec;
    if (!dir.empty()) stdfs::remove_all(dir, ec);
  }
};

}  // namespace

TEST(FirstPageFloor, MeasuresThePagesTextsInTheProgramsFonts) {
  PlacedFloor floor;
  ASSERT_FALSE(floor.dir.empty());
  FILE* out = popen(("'" + (floor.dir / "first_page_floor").string() + "' --fonts").c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::map<std::string, std::string> resolved;  // family list -> the family Pango gave it
  char line[1024];
  while (std::fgets(line, sizeof line, out)) {
    std::string text(line);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const size_t arrow = text.find(" -> ");
    if (arrow != std::string::npos) resolved[text.substr(0, arrow)] = text.substr(arrow + 4);
  }
  const int status = pclose(out);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the floor did not lay both pages out";
  ASSERT_FALSE(resolved.empty());
  for (const auto& [families, family] : resolved) {
    EXPECT_EQ(families.find_first_of("\"'"), std::string::npos) << families;
    EXPECT_EQ(families.find(", "), std::string::npos) << families;
  }
  // The welcome page's text is in Roboto, the program's own font; the main page names a system one.
  EXPECT_EQ(resolved["Roboto,DejaVu Sans,IPAPGothic,sans-serif"], "Roboto");
  EXPECT_EQ(resolved["DejaVu Sans,sans-serif"], "DejaVu Sans");
}
