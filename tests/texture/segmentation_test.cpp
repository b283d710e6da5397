#include "texture/segmentation.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

namespace korvane {
namespace {

struct Rect {
    int x, y, w, h;
};

cv::Mat canvas(int width, int height, const std::vector<Rect>& bright, int type = CV_8UC3) {
    cv::Mat img(height, width, type, cv::Scalar::all(0));
    for (const Rect& r : bright) {
        img(cv::Rect(r.x, r.y, r.w, r.h)).setTo(cv::Scalar::all(200));
    }
    return img;
}

std::vector<std::tuple<std::string, int, int, int, int>> boxes(const std::vector<Panel>& panels) {
    std::vector<std::tuple<std::string, int, int, int, int>> out;
    for (const Panel& p : panels) {
        out.emplace_back(p.name, p.x, p.y, p.w, p.h);
    }
    return out;
}

// OpenCV's closing with an even 30 x 30 kernel anchored at its centre moves a region's box
// one pixel right and down, and a region within 15 pixels of the image border grows to the
// border; the rectangles below keep away from the border and expect that pixel.
TEST(FindPanels, SizeFilterClosingAndBandOrder) {
    struct Case {
        std::string name;
        std::vector<Rect> bright;
        std::vector<std::tuple<std::string, int, int, int, int>> expected;
    };
    const std::vector<Case> cases = {
        {"black image", {}, {}},
        {"too narrow", {{60, 60, 39, 200}}, {}},
        {"smallest kept: 40 x 50, area 2000", {{60, 60, 40, 50}}, {{"PANEL_1", 61, 61, 40, 50}}},
        {"too small an area", {{60, 60, 40, 49}}, {}},
        {"20 px apart merge",
         {{60, 60, 100, 100}, {180, 60, 100, 100}},
         {{"PANEL_1", 61, 61, 220, 100}}},
        {"40 px apart stay apart",
         {{60, 60, 100, 100}, {200, 60, 100, 100}},
         {{"PANEL_1", 61, 61, 100, 100}, {"PANEL_2", 201, 61, 100, 100}}},
        // Tops 100 and 149 share a band (left to right); top 150 starts the next band.
        {"bands",
         {{300, 148, 60, 60}, {400, 149, 60, 60}, {60, 99, 60, 60}, {150, 249, 60, 60}},
         {{"PANEL_1", 61, 100, 60, 60},
          {"PANEL_2", 301, 149, 60, 60},
          {"PANEL_3", 401, 150, 60, 60},
          {"PANEL_4", 151, 250, 60, 60}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(boxes(find_panels(canvas(700, 500, c.bright))), c.expected);
    }
}

TEST(FindPanels, ARegionNearTheBorderGrowsToIt) {
    EXPECT_EQ(boxes(find_panels(canvas(300, 300, {{10, 10, 100, 100}}))),
              (decltype(boxes({})){{"PANEL_1", 0, 0, 111, 111}}));
}

TEST(FindPanels, ChannelsChooseTheMask) {
    // Alpha marks the panel while the colour is black everywhere: only alpha can find it.
    cv::Mat transparent(300, 300, CV_8UC4, cv::Scalar(0, 0, 0, 0));
    transparent(cv::Rect(50, 50, 100, 80)).setTo(cv::Scalar(0, 0, 0, 255));
    EXPECT_EQ(boxes(find_panels(transparent)), (decltype(boxes({})){{"PANEL_1", 51, 51, 100, 80}}));

    // Fully opaque: brightness decides, so an opaque black image has no panels.
    cv::Mat opaque(300, 300, CV_8UC4, cv::Scalar(0, 0, 0, 255));
    EXPECT_TRUE(find_panels(opaque).empty());
    opaque(cv::Rect(50, 60, 80, 70)).setTo(cv::Scalar(90, 90, 90, 255));
    EXPECT_EQ(boxes(find_panels(opaque)), (decltype(boxes({})){{"PANEL_1", 51, 61, 80, 70}}));

    // Grey is BT.601 luma: pure blue 40 gives 4.56 (background), pure green 40 gives 23.
    cv::Mat colour(300, 300, CV_8UC3, cv::Scalar(0, 0, 0));
    colour(cv::Rect(50, 50, 60, 60)).setTo(cv::Scalar(40, 0, 0));
    colour(cv::Rect(160, 50, 60, 60)).setTo(cv::Scalar(0, 40, 0));
    EXPECT_EQ(boxes(find_panels(colour)), (decltype(boxes({})){{"PANEL_1", 161, 51, 60, 60}}));

    EXPECT_EQ(find_panels(canvas(300, 300, {{50, 50, 100, 100}}, CV_8UC1)).size(), 1U);
    EXPECT_TRUE(find_panels(cv::Mat()).empty());
}

TEST(GenerateTexContent, FlipsToABottomLeftOriginAndKeepsOverridesInTheHeader) {
    std::vector<Panel> panels = {{"PANEL_1", 0, 0, 200, 100, 20000},
                                 {"PANEL_2", 300, 900, 100, 200, 20000}};
    EXPECT_EQ(generate_tex_content("SimJet", 1024, 1024, panels),
              "SimJet 1024 1024 OVERRIDE\nPANEL_1 0 924 200 1024\nPANEL_2 300 0 400 124");
    // The override changes the header only; the flip still uses the image height.
    EXPECT_EQ(generate_tex_content("SimJet", 1024, 1024, panels, 2048, 2048),
              "SimJet 2048 2048 OVERRIDE\nPANEL_1 0 924 200 1024\nPANEL_2 300 0 400 124");
    EXPECT_EQ(generate_tex_content("A", 10, 20, {}, 0, 40), "A 10 40 OVERRIDE");
}

}  // namespace
}  // namespace korvane
