// header_pixels_bench.cpp: the DICOM header page ("kv1=dcmhdr") of an 8 MB
// image against the same page of a small image: time and peak memory must
// not grow with the pixel data (goal: within 1.2x of the small file).
//
//   header_pixels_bench [--runs 21]
//
// Both images come from qxgen with the same attributes (64x64 and 2048x2048
// pixels of 16 bits, 8 KB and 8 MB of pixel data). Each run is one fresh
// process of the program, as a web server starts it; big and small
// alternate run by run; medians of wall time, peak resident memory of the
// program itself (through peak_rss).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"

namespace fs = std::filesystem;

namespace {

struct Figures {
  double wallMs;
  double peakKb;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 21;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) runs = std::max(3, atoi(argv[++i]));
    else {
      fprintf(stderr, "usage: header_pixels_bench [--runs N]\n");
      return 2;
    }
  }
  fs::path dir = fs::temp_directory_path() / ("qx-header-bench-" + std::to_string(getpid()));
  fs::path conf = dir / "drives/d/HalvornRoot/conf";
  fs::create_directories(conf);
  fs::copy_file(fs::path(QX_SOURCE_DIR) / "install/gateway/conf/doc_templates_qx.conf", conf / "doc_templates_qx.conf");
  struct Image {
    const char* name;
    const char* size;
    std::string gatewayPath;
  } images[] = {{"small", "64", "d:\\small\\P1\\S1\\R1\\I1.dcm"}, {"big", "2048", "d:\\big\\P1\\S1\\R1\\I1.dcm"}};
  for (const Image& image : images) {
    bench::Measured gen = bench::run({std::string(QX_BUILD_DIR) + "/qxgen", "--out",
                                      (dir / "drives/d" / image.name).string(), "--patients", "1", "--studies", "1",
                                      "--series", "1", "--images", "1", "--seed", "5", "--rows", image.size, "--cols",
                                      image.size});
    if (gen.exitStatus != 0) {
      fprintf(stderr, "qxgen failed\n");
      return 1;
    }
  }
  auto envFor = [&](const Image& image) {
    return std::vector<std::string>{"GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=GET",
                                    "QUERY_STRING=kv1=dcmhdr&kv2=" + image.gatewayPath, "SERVER_PROTOCOL=HTTP/1.1",
                                    "QX_DRIVES=" + (dir / "drives").string(),
                                    std::string("PATH=") + QX_SOURCE_DIR + "/install/bin:/usr/bin:/bin"};
  };
  auto once = [&](const Image& image, bool checkPage) {
    bench::Launch launch;
    launch.args = {QX_BINARY};
    launch.env = envFor(image);
    launch.inheritEnv = false;
    launch.keepOutput = checkPage;
    bench::Measured m = bench::measure(launch);
    if (checkPage && m.output.find("(7FE0,0010)") == std::string::npos) {
      fprintf(stderr, "no header page for %s:\n%s\n", image.name, m.output.c_str());
      exit(1);
    }
    bench::Launch peak = launch;
    peak.keepOutput = false;
    return Figures{m.wallMs, static_cast<double>(bench::peakRssKb(peak))};
  };
  for (const Image& image : images) once(image, true);  // warm the page cache, check the pages
  std::vector<double> wall[2], peak[2];
  for (int r = 0; r < runs; ++r)
    for (int i = 0; i < 2; ++i) {
      Figures f = once(images[i], false);
      wall[i].push_back(f.wallMs);
      peak[i].push_back(f.peakKb);
    }
  double smallMs = bench::median(wall[0]), bigMs = bench::median(wall[1]);
  double smallKb = bench::median(peak[0]), bigKb = bench::median(peak[1]);
  printf("header view, small image (8 KB pixel data): median %.2f ms, peak %.0f KB\n", smallMs, smallKb);
  printf("header view, 8 MB image:                    median %.2f ms, peak %.0f KB\n", bigMs, bigKb);
  printf("ratio: time %.2fx, memory %.2fx (goal <= 1.2x each)\n", bigMs / smallMs, bigKb / smallKb);
  char ours[96], floorText[96];
  snprintf(ours, sizeof ours, "%.1f ms, %.0f KB peak", bigMs, bigKb);
  snprintf(floorText, sizeof floorText, "%.1f ms, %.0f KB peak (64x64 image)", smallMs, smallKb);
  bench::tableRow("Header view of an 8 MB image, time", ours, floorText, bigMs / smallMs, "<= 1.2x");
  bench::tableRow("Header view of an 8 MB image, memory", ours, floorText, bigKb / smallKb, "<= 1.2x");
  fs::remove_all(dir);
  return 0;
}
