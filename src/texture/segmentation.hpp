// Network thread (run through the worker pool by its caller). Cuts a snapshot of the captured
// panel texture into its separate instruments and writes the panel file text for them. Pure
// functions; an empty or unsupported image gives no panels.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace korvane {

struct Panel {
    std::string name;  // "PANEL_" and the 1-based position after sorting
    // Pixels, origin at the image's top-left corner.
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    int area = 0;  // pixels of the panel's region
};

// Regions that are not background (by alpha when the image has transparency, else by
// brightness), closed over gaps narrower than about 30 pixels, at least 40 x 40 pixels and
// 2000 pixels large, ordered in 50-pixel bands from the top and left to right within a band.
std::vector<Panel> find_panels(const cv::Mat& image);

// The ".tex2" text: "<identifier> <width> <height> OVERRIDE", then one line per panel with
// left, bottom, right, top in the image's pixels with the origin at the bottom left. An
// override size (non-zero) replaces the header's width or height; rectangles are never scaled.
std::string generate_tex_content(const std::string& identifier, int image_width, int image_height,
                                 const std::vector<Panel>& panels, int override_width = 0,
                                 int override_height = 0);

}  // namespace korvane
