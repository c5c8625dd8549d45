// opencv_transfer SOURCE TARGET OUTPUT RED GREEN BLUE - the same transfer as a user would write it
// with OpenCV: imread both, inRange for the exact colour, copyTo through the mask, imwrite.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fputs("Usage: opencv_transfer SOURCE TARGET OUTPUT RED GREEN BLUE\n", stderr);
        return 1;
    }
    cv::setNumThreads(1);
    const cv::Mat source = cv::imread(argv[1], cv::IMREAD_UNCHANGED);
    cv::Mat target = cv::imread(argv[2], cv::IMREAD_UNCHANGED);
    if (source.empty() || target.empty() || source.size() != target.size() ||
        source.type() != target.type())
        return 1;
    const double red = std::strtod(argv[4], nullptr);
    const double green = std::strtod(argv[5], nullptr);
    const double blue = std::strtod(argv[6], nullptr);
    // OpenCV keeps pixels as blue, green, red (and alpha, which any value matches).
    const cv::Scalar low(blue, green, red, 0);
    const cv::Scalar high(blue, green, red, 255);
    cv::Mat mask;
    cv::inRange(source, low, high, mask);
    source.copyTo(target, mask);
    return cv::imwrite(argv[3], target) ? 0 : 1;
}
