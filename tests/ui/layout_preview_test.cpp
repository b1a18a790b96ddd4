// The layout preview tool as its users run it: a layout file in, a PNG or an error out.

#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Both members keep their defaults when the shell cannot be started. The status -1 also covers an
// end other than a normal exit, so it cannot be mistaken for an exit code, which is 0 to 255.
struct ToolRun {
    int status = -1;
    std::string output;
};

// The arguments go to the shell as they are, without quoting, so callers must pass file names and
// options free of blanks and shell characters.
ToolRun RunPreview(const std::string& arguments) {
    // popen hands back standard output alone. Joining standard error to it lets the tests search
    // warnings and error messages in the same string.
    const std::string command = std::string(PELORIN_LAYOUT_PREVIEW) + " " + arguments + " 2>&1";
    ToolRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char chunk[256];
    // A line longer than 255 characters arrives in several pieces, which the appending joins
    // again. Reading to the end before pclose keeps the tool from being cut off while it still
    // writes.
    while (std::fgets(chunk, sizeof chunk, pipe))
        run.output += chunk;
    const int raw = pclose(pipe);
    // pclose returns a wait status, not the exit code, so it has to be unpacked before a test can
    // compare it with 0 or 2.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

// googletest builds a new fixture for each test, so each one works in a folder of its own and file
// names may repeat between tests.
class LayoutPreviewTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/pelorin-preview-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = dir_ + "/" + name;
        // The unnamed stream is closed at the end of this statement, so the text is on disk before
        // the path reaches the tool. A second call with the same name replaces the file.
        std::ofstream(path) << text;
        return path;
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// Premultiplied ARGB at (x, y), or 0 when the file is no PNG.
std::uint32_t Pixel(cairo_surface_t* png, int x, int y) {
    // The stride counts bytes and may include padding, so the row is found on the byte pointer
    // before the cast to 32-bit pixels.
    const auto* row = cairo_image_surface_get_data(png) + y * cairo_image_surface_get_stride(png);
    return reinterpret_cast<const std::uint32_t*>(row)[x];
}

// The header takes the top 20 pixels, so view 5, at 10,10..60,40 in the body, lies at 10,30..60,60
// in the window. The probe points and printed rectangles below all derive from this.
constexpr const char* kLayout = R"(<?xml version="1.0" encoding="UTF-8"?>
<layer width="200" height="100" dpiaware="1">
  <header height="20"><text pos="0,0,-0,-0" crbg="FF0000">标题</text></header>
  <body><text id="5" pos="10,10,60,40" crbg="0000FF">按钮</text></body>
</layer>
)";

TEST_F(LayoutPreviewTest, RendersTheLayoutToAPng) {
    const std::string layout = Write("window.xml", kLayout);
    struct Case {
        const char* options;
        int width;
        int height;
        int redX, redY;   // inside the header
        int blueX, blueY; // inside view 5, below the header
        bool blueShown;
    };
    // The probes scale with the window. At 1.5 the header ends at 30 and view 5 covers
    // 15,45..90,90, so (150,7) and (30,67) still fall inside them.
    const Case cases[] = {
        {"", 200, 100, 100, 5, 20, 45, true},
        {"--scale 1.5", 300, 150, 150, 7, 30, 67, true},
        {"--hover 5", 200, 100, 100, 5, 20, 45, true},
        {"--state 5=hidden", 200, 100, 100, 5, 20, 45, false},
    };
    for (const Case& c : cases) {
        const std::string png = Path("out.png");
        // Without this, the picture of the case before could pass for the output of a run that
        // wrote none.
        std::filesystem::remove(png);
        const ToolRun run = RunPreview(layout + " -o " + png + " " + c.options);
        ASSERT_EQ(run.status, 0) << c.options << ": " << run.output;
        cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
        // cairo reports a failed load through the status of the surface, not by a null pointer.
        // Pixels may be read only after this check.
        ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS) << c.options;
        EXPECT_EQ(cairo_image_surface_get_width(image), c.width) << c.options;
        EXPECT_EQ(cairo_image_surface_get_height(image), c.height) << c.options;
        EXPECT_EQ(Pixel(image, c.redX, c.redY), 0xFFFF0000u) << c.options;
        // A hidden view must leave its place fully transparent, hence 0 and not some background
        // colour.
        EXPECT_EQ(Pixel(image, c.blueX, c.blueY), c.blueShown ? 0xFF0000FFu : 0u) << c.options;
        EXPECT_EQ(Pixel(image, c.width - 5, c.height - 5), 0u) << "nothing drawn there";
        cairo_surface_destroy(image);
    }
}

// Scripts that click into a running window ask where a view is, in window pixels.
TEST_F(LayoutPreviewTest, PrintsWhereViewsAreLaidOut) {
    const std::string layout = Write("window.xml", kLayout);
    struct Case {
        const char* options;
        const char* expected;
    };
    // A line reads id, left, top, right, bottom. Scale 2 turns 10 30 60 60 into 20 60 120 120, and
    // a repeated option is answered again instead of being merged.
    const Case cases[] = {
        {"--rect 5", "5 10 30 60 60\n"},
        {"--rect 5 --scale 2", "5 20 60 120 120\n"},
        {"--rect 5 --rect 5", "5 10 30 60 60\n5 10 30 60 60\n"},
    };
    for (const Case& c : cases) {
        const ToolRun run = RunPreview(layout + " " + c.options);
        EXPECT_EQ(run.status, 0) << c.options << ": " << run.output;
        // The comparison is exact and the output includes standard error, so a stray warning fails
        // the case too.
        EXPECT_EQ(run.output, c.expected) << c.options;
    }
    const ToolRun missing = RunPreview(layout + " --rect 99");
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.output.find("no view with id 99"), std::string::npos) << missing.output;
}

// A button reaching out of its parent takes no click on the part outside; the tool says so and
// still draws the layout.
TEST_F(LayoutPreviewTest, WarnsOfAButtonOutsideItsParent) {
    // The dlg covers 10..50 in the window. Button 7 ends at 10 + 30 = 40 and fits, while button 8
    // ends at 10 + 48 = 58 and sticks out. Text 9 sticks out equally but is no button.
    const std::string layout = Write("window.xml", R"(<layer width="200" height="100">
  <body>
    <dlg pos="0,10,200,50">
      <dlgbtn id="7" pos="150,20,190,30"/>
      <dlgbtn id="8" pos="150,30,190,48"/>
      <text id="9" pos="10,30,60,48">not clickable</text>
    </dlg>
  </body>
</layer>
)");
    const ToolRun run = RunPreview(layout + " -o " + Path("out.png"));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(std::filesystem::exists(Path("out.png")));
    EXPECT_NE(run.output.find("window.xml: warning: dlgbtn 8 at 150,40,190,58 lies outside its "
                              "parent 0,10,200,50"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("dlgbtn 7"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("text 9"), std::string::npos) << run.output;

    // The counterpart: a layout whose views all fit must not produce the word at all.
    const ToolRun clean = RunPreview(Write("fine.xml", kLayout) + " -o " + Path("out.png"));
    EXPECT_EQ(clean.output.find("warning"), std::string::npos) << clean.output;
}

TEST_F(LayoutPreviewTest, ReportsWhereALayoutIsBrokenAndWritesNothing) {
    struct Case {
        const char* name;
        const char* text;
        const char* arguments;
        const char* message;
    };
    // Nothing is closed here, but the nesting limit has to strike long before the end of the text
    // is reached.
    std::string deep = "<layer width=\"10\" height=\"10\">\n";
    for (int i = 0; i < 40000; ++i)
        deep += "<dlg>";
    // Positions are line:column. In deep.xml column 1276 = 255 * 5 + 1 is where the 256th "<dlg>"
    // starts; in tag.xml column 20 is the "<" of the wrong closing tag. The last three cases use a
    // good layout, so only the option can be at fault.
    const Case cases[] = {
        {"deep.xml", deep.c_str(), "", "deep.xml:2:1276: error: "},
        {"tag.xml", "<layer width=\"10\" height=\"10\">\n<body>\n  <text pos=\"0,0\">x</tex>\n", "",
         "tag.xml:3:20: error"},
        {"root.xml", "<window width=\"10\" height=\"10\"/>\n", "", "root.xml:"},
        {"missing-view.xml", kLayout, "--hover 99", "no view with id 99"},
        {"fine.xml", kLayout, "--state 5=squashed", "--state wants ID=STATE"},
        {"fine.xml", kLayout, "--scale 0", "--scale"},
    };
    for (const Case& c : cases) {
        const std::string layout = Write(c.name, c.text);
        // The cases share this one name and none may create it, so nothing has to be removed
        // between them.
        const std::string png = Path("never.png");
        const ToolRun run = RunPreview(layout + " -o " + png + " " + c.arguments);
        EXPECT_NE(run.status, 0) << c.name;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        EXPECT_FALSE(std::filesystem::exists(png)) << c.name;
    }
    const ToolRun missing = RunPreview(Path("absent.xml") + " -o " + Path("never.png"));
    EXPECT_NE(missing.status, 0);
    EXPECT_NE(missing.output.find("cannot read"), std::string::npos) << missing.output;
}

} // namespace
