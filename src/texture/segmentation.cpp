/*
 * Finds instrument panels in a texture snapshot. panel_mask turns the image into a binary
 * foreground mask, using alpha when any pixel is translucent and brightness otherwise. find_panels
 * closes small gaps, labels the connected regions, drops the small ones and numbers the rest in
 * reading order. generate_tex_content turns those panels into panel file text with a bottom-left
 * origin.
 */
#include "texture/segmentation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <opencv2/imgproc.hpp>

#include "core/logger.hpp"

namespace korvane {

namespace {

// Thresholds are on the 0..255 scale that to_8bit brings every image to; cv::threshold with
// THRESH_BINARY marks a pixel as foreground only when it is strictly above them.
constexpr double GREY_THRESHOLD = 5;
constexpr double ALPHA_THRESHOLD = 10;
// If every alpha value is at least 250, the image counts as opaque and brightness is used instead.
constexpr double OPAQUE_ALPHA = 250;
constexpr int CLOSING_KERNEL = 30;
constexpr int MIN_SIDE = 40;
constexpr int MIN_AREA = 2000;
constexpr int BAND_HEIGHT = 50;

cv::Mat to_8bit(const cv::Mat& image) {
    if (image.depth() == CV_8U) {
        // 8-bit input is returned as is, and the result shares the caller's pixel data.
        return image;
    }
    cv::Mat out;
    // 16-bit values are divided by 257, so 65535 becomes 255. Other depths are converted unscaled
    // and saturated to 0..255.
    const double scale = image.depth() == CV_16U ? 1.0 / 257.0 : 1.0;
    image.convertTo(out, CV_8U, scale);
    return out;
}

cv::Mat panel_mask(const cv::Mat& source) {
    const cv::Mat image = to_8bit(source);
    cv::Mat grey;
    cv::Mat mask;
    if (image.channels() == 4) {
        cv::Mat alpha;
        cv::extractChannel(image, alpha, 3);
        double min_alpha = 0;
        cv::minMaxLoc(alpha, &min_alpha);
        // One pixel below 250 alpha is enough to segment the whole image by alpha.
        if (min_alpha < OPAQUE_ALPHA) {
            log_line("[DEBUG] Using Alpha Channel for Segmentation (Transparency Detected)");
            cv::threshold(alpha, mask, ALPHA_THRESHOLD, 255, cv::THRESH_BINARY);
            return mask;
        }
        log_line("[DEBUG] Image is Opaque. Falling back to Brightness for Segmentation.");
        cv::cvtColor(image, grey, cv::COLOR_BGRA2GRAY);
    } else if (image.channels() == 3) {
        cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    } else if (image.channels() == 1) {
        grey = image;
    } else {
        // Two-channel and other layouts use only their first channel as brightness.
        cv::extractChannel(image, grey, 0);
    }
    cv::threshold(grey, mask, GREY_THRESHOLD, 255, cv::THRESH_BINARY);
    return mask;
}

}  // namespace

std::vector<Panel> find_panels(const cv::Mat& image) {
    if (image.empty()) {
        return {};
    }
    const cv::Mat mask = panel_mask(image);
    cv::Mat closed;
    const cv::Mat kernel = cv::Mat::ones(CLOSING_KERNEL, CLOSING_KERNEL, CV_8U);
    // Closing dilates and then erodes with a 30 x 30 square. This joins foreground parts separated
    // by narrower gaps, so one instrument with dark details forms one region.
    cv::morphologyEx(mask, closed, cv::MORPH_CLOSE, kernel);

    cv::Mat labels;
    cv::Mat stats;
    cv::Mat centroids;
    // 8-connectivity: diagonal neighbours belong to the same region.
    const int count = cv::connectedComponentsWithStats(closed, labels, stats, centroids, 8);
    std::vector<Panel> panels;
    for (int label = 1; label < count; ++label) {  // label 0 is the background
        Panel p;
        p.x = stats.at<int>(label, cv::CC_STAT_LEFT);
        p.y = stats.at<int>(label, cv::CC_STAT_TOP);
        p.w = stats.at<int>(label, cv::CC_STAT_WIDTH);
        p.h = stats.at<int>(label, cv::CC_STAT_HEIGHT);
        p.area = stats.at<int>(label, cv::CC_STAT_AREA);
        // Both sides must be at least 40. Area counts the region's pixels in the closed mask, not
        // its bounding box.
        if (p.w < MIN_SIDE || p.h < MIN_SIDE || p.area < MIN_AREA) {
            continue;
        }
        panels.push_back(p);
    }
    // Sorting by (y / 50, x) groups tops within the same 50-pixel band. Tops at 10 and 45 share
    // band 0 and are ordered by x, while a top at 55 falls in band 1. stable_sort keeps label
    // order on ties.
    std::stable_sort(panels.begin(), panels.end(), [](const Panel& a, const Panel& b) {
        return std::make_pair(a.y / BAND_HEIGHT, a.x) < std::make_pair(b.y / BAND_HEIGHT, b.x);
    });
    // Names are assigned after sorting, so PANEL_1 is the top-left panel.
    for (std::size_t i = 0; i < panels.size(); ++i) {
        panels[i].name = "PANEL_" + std::to_string(i + 1);
    }
    return panels;
}

std::string generate_tex_content(const std::string& identifier, int image_width, int image_height,
                                 const std::vector<Panel>& panels, int override_width,
                                 int override_height) {
    const int width = override_width != 0 ? override_width : image_width;
    const int height = override_height != 0 ? override_height : image_height;
    std::string text = fmt::format("{} {} {} OVERRIDE", identifier, width, height);
    for (const Panel& p : panels) {
        // Flips y using the image height, never the override. A panel at y 100 and height 50 in a
        // 400-high image gives bottom 250 and top 300. The clamps keep both values within
        // 0..image_height.
        const int bottom = std::max(0, image_height - (p.y + p.h));
        const int top = std::min(image_height, image_height - p.y);
        text += fmt::format("\n{} {} {} {} {}", p.name, p.x, bottom, p.x + p.w, top);
    }
    return text;
}

}  // namespace korvane
