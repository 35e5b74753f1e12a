// image_cache_bench.cpp: the first view of 12 images (their pictures made by
// dcm2pnm into the image cache) with an empty cache and with a cache already
// holding 200,000 pictures, and per image against dcm2pnm alone.
//
//   image_cache_bench --work DIR [--runs 5] [--pictures 200000]
//
// DIR keeps the 12 generated images (qxgen, 64x64) and the full cache (its
// pictures are small files with a PNG signature, made once and reused).
// Each run is a fresh process of this program (--view CACHE FILE...) that
// calls ensureCachedPicture for the 12 images, as the view request does,
// after their pictures were removed from both caches; then the 12 images go
// through `dcm2pnm +Wn +on` run directly. Empty cache, full cache and
// dcm2pnm alternate run by run; medians.
// Goals: full cache within 1.1x of the empty one; per image at most 1.2x
// dcm2pnm alone.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "toolkit/image_cache.h"

namespace fs = std::filesystem;

namespace {

constexpr int kImages = 12;

int viewMode(int argc, char** argv, int first) {
  const char* cache = argv[first];
  for (int i = first + 1; i < argc; ++i) {
    std::string key = fs::path(argv[i]).stem().string();
    cached_picture_t picture = ensureCachedPicture(cache, argv[i], key.c_str());
    if (!picture.ready || !picture.converted) {
      fprintf(stderr, "%s: %s\n", argv[i], picture.problem.c_str());
      return 1;
    }
  }
  return 0;
}

std::vector<std::string> makeImages(const std::string& work) {
  std::string dir = work + "/images";
  if (!fs::exists(dir + "/.complete")) {
    fs::remove_all(dir);
    bench::Launch gen;
    gen.args = {std::string(QX_BUILD_DIR) + "/qxgen", "--out", dir, "--patients", "1", "--studies", "1",
                "--series", "1", "--images", std::to_string(kImages), "--seed", "7"};
    gen.quietErrors = true;
    if (bench::measure(gen).exitStatus != 0) return {};
    bench::writeFile(dir + "/.complete", "");
  }
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.path().extension() == ".dcm") files.push_back(entry.path().string());
  return files;
}

// A cache holding count pictures whose names are UIDs like the real ones.
bool makeFullCache(const std::string& cache, long count) {
  if (fs::exists(cache + "/.complete")) return true;
  fprintf(stderr, "filling %s with %ld pictures...\n", cache.c_str(), count);
  fs::remove_all(cache);
  fs::create_directories(cache);
  static const char kPng[] = "\x89PNG\r\n\x1a\n";
  for (long n = 0; n < count; ++n) {
    std::string name = cache + "/2.25." + std::to_string(1000000007L * (n + 1) % 998244353L) + "." +
                       std::to_string(n) + ".png";
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, kPng, 8) != 8 || close(fd) != 0) return false;
  }
  bench::writeFile(cache + "/.complete", "");
  return true;
}

void removePictures(const std::string& cache, const std::vector<std::string>& images) {
  for (const auto& image : images) fs::remove(cache + "/" + fs::path(image).stem().string() + ".png");
}

bench::Measured mustRun(const std::vector<std::string>& args) {
  bench::Launch launch;
  launch.args = args;
  launch.quietErrors = true;
  bench::Measured m = bench::measure(launch);
  if (!m.started || m.exitStatus != 0) {
    fprintf(stderr, "%s failed\n", args[0].c_str());
    exit(1);
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  std::string work;
  int runs = 5;
  long pictures = 200000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--view" && i + 1 < argc) return viewMode(argc, argv, i + 1);
    if (a == "--work" && i + 1 < argc) work = argv[++i];
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, atoi(argv[++i]));
    else if (a == "--pictures" && i + 1 < argc) pictures = atol(argv[++i]);
    else {
      fprintf(stderr, "usage: see the head of bench/image_cache_bench.cpp\n");
      return 2;
    }
  }
  if (work.empty()) {
    fprintf(stderr, "--work DIR is required\n");
    return 2;
  }
  fs::create_directories(work);
  work = fs::canonical(work);
  std::vector<std::string> images = makeImages(work);
  std::string emptyCache = work + "/cache-empty", fullCache = work + "/cache-" + std::to_string(pictures);
  if (images.size() != kImages || !makeFullCache(fullCache, pictures)) {
    fprintf(stderr, "cannot prepare the images or the cache\n");
    return 1;
  }
  fs::remove_all(emptyCache);
  fs::create_directories(emptyCache);
  std::string direct = work + "/direct";
  fs::create_directories(direct);
  std::string self = fs::canonical("/proc/self/exe");

  std::vector<double> emptyMs, fullMs, directMs;
  for (int r = 0; r <= runs; ++r) {  // run 0 warms the page cache
    removePictures(emptyCache, images);
    removePictures(fullCache, images);
    std::vector<std::string> view = {self, "--view", emptyCache};
    view.insert(view.end(), images.begin(), images.end());
    double empty = mustRun(view).wallMs;
    view[2] = fullCache;
    double full = mustRun(view).wallMs;
    double alone = 0;
    for (const auto& image : images)
      alone += mustRun({"dcm2pnm", "+Wn", "+on", image, direct + "/" + fs::path(image).stem().string() + ".png"})
                   .wallMs;
    if (r == 0) continue;
    emptyMs.push_back(empty);
    fullMs.push_back(full);
    directMs.push_back(alone);
  }
  removePictures(fullCache, images);
  double empty = bench::median(emptyMs), full = bench::median(fullMs), alone = bench::median(directMs);
  printf("first view of %d images: empty cache %.1f ms, cache of %ld pictures %.1f ms, dcm2pnm alone %.1f ms "
         "(medians of %d runs)\n",
         kImages, empty, pictures, full, alone, runs);
  bench::tableRow("first view of 12 images, " + std::to_string(pictures) + " pictures cached", bench::ms(full),
                  bench::ms(empty) + " (empty cache)", full / empty, "<= 1.1x");
  bench::tableRow("first view, per image", bench::ms(empty / kImages), bench::ms(alone / kImages) + " (dcm2pnm alone)",
                  empty / alone, "<= 1.2x");
  fs::remove_all(emptyCache);
  fs::remove_all(direct);
  return 0;
}
