// send_bench.cpp: "Send" of one large series to a storescp on 127.0.0.1, as a
// whole CGI request, per image (one storescu per image) and in one call
// (receiver marked "SendCommandTakesFiles=yes"), against storescu alone
// sending the same files through one association, in the same run.
//
// A Send runs as a transfer job (a detached worker, the page following its
// output): the one-call row is that job. A second part sends a one-image
// series many times and sets the page against what the request cost before
// it was a job: the same request path without a transfer (a receiver
// position that names none, so no job is made) plus one storescu run of
// the file (target: at most 1.3x).
//
// usage: send_bench [images=500] [rounds=3] [one-image rounds=20] [one-call]
// ("one-call" leaves the per-image rows out: they take minutes).
// TCP_NODELAY=1 for the receiver and every sender. Prints the medians and
// the ratios (targets: one-call mode at most 1.2x storescu alone; per-image
// mode at most 1.2x one storescu run of each file).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

namespace fs = std::filesystem;
using bench::median;
using bench::writeFile;

bench::Measured run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
                    std::string* out = nullptr) {
  return bench::run(args, extraEnv, out, true);
}

size_t countFiles(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int images = argc > 1 ? atoi(argv[1]) : 500;
  int rounds = argc > 2 ? atoi(argv[2]) : 3;
  const bool perImageRows = !(argc > 4 && std::string(argv[4]) == "one-call");

  bench::SeriesGateway gateway;
  if (!gateway.make("send", {"--images", std::to_string(images), "--seed", "8"})) return 1;
  const fs::path& base = gateway.base;
  const fs::path& root = gateway.root;
  fs::path inbox = base / "inbox";
  fs::create_directories(inbox);
  int port = bench::freeLoopbackPort();
  pid_t receiver = bench::startStoreScp("QXBENCH", port, inbox, {"TCP_NODELAY=1"});
  for (int i = 0; i < 500 && !bench::acceptsOnLoopback(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string sender = "storescu -aec QXBENCH 127.0.0.1 " + std::to_string(port);
  // Position 0 sends per image, position 1 in one call; the same command.
  writeFile(root / "conf" / "receivers.conf", "[PER_IMAGE]\nSendCommand=" + sender + "\n[ONE_CALL]\nSendCommand=" +
                                                  sender + "\nSendCommandTakesFiles=yes\n");
  std::vector<std::string> env = gateway.env;
  env.push_back("TCP_NODELAY=1");
  std::string page;
  const std::vector<std::string>& files = gateway.files;

  std::vector<double> perImageMs, oneCallMs, floorMs, perFileFloorMs;
  auto sendRequest = [&](int position) {
    auto e = env;
    e.push_back("QUERY_STRING=qryexdata=Send&cb0=on&AET_selection=" + std::to_string(position));
    fs::remove_all(inbox);
    fs::create_directories(inbox);
    bench::Measured m = run({QX_BINARY}, e, &page);
    bool complete = page.find("Series send completed") != std::string::npos && countFiles(inbox) == files.size();
    return complete ? m.wallMs : -1.0;
  };
  bool ok = true;
  for (int round = 0; round <= rounds && ok; ++round) {  // round 0 warms the caches
    fs::remove_all(inbox);
    fs::create_directories(inbox);
    std::vector<std::string> alone = {"storescu", "-aec", "QXBENCH", "127.0.0.1", std::to_string(port)};
    alone.insert(alone.end(), files.begin(), files.end());
    bench::Measured floor = run(alone, {"TCP_NODELAY=1"});
    ok = floor.exitStatus == 0 && countFiles(inbox) == files.size();
    // The per-image floor: storescu started once for each file.
    fs::remove_all(inbox);
    fs::create_directories(inbox);
    double perFile = 0;
    for (const auto& file : perImageRows ? files : std::vector<std::string>{}) {
      bench::Measured single =
          run({"storescu", "-aec", "QXBENCH", "127.0.0.1", std::to_string(port), file}, {"TCP_NODELAY=1"});
      ok = ok && single.exitStatus == 0;
      perFile += single.wallMs;
    }
    ok = ok && (!perImageRows || countFiles(inbox) == files.size());
    double one = sendRequest(1);
    double per = perImageRows ? sendRequest(0) : 1;
    ok = ok && one > 0 && per > 0;
    if (!ok) fprintf(stderr, "a send did not deliver every image:\n%s\n", page.substr(0, 2000).c_str());
    if (round == 0 || !ok) continue;
    floorMs.push_back(floor.wallMs);
    oneCallMs.push_back(one);
    perImageMs.push_back(per);
    perFileFloorMs.push_back(perFile);
  }
  // The page of a one-image Send, against the request without a transfer
  // plus storescu alone for the one file.
  int singleRounds = argc > 3 ? atoi(argv[3]) : 20;
  std::vector<double> singleMs, singleFloorMs;
  bench::SeriesGateway single;
  if (ok && single.make("send1", {"--images", "1", "--seed", "9"})) {
    writeFile(single.root / "conf" / "receivers.conf", "[ONE]\nSendCommand=" + sender + "\n");
    std::vector<std::string> singleEnv = single.env;
    singleEnv.push_back("TCP_NODELAY=1");
    for (int round = 0; round <= singleRounds && ok; ++round) {
      auto e = singleEnv;
      e.push_back("QUERY_STRING=qryexdata=Send&cb0=on&AET_selection=0");
      bench::Measured job = run({QX_BINARY}, e, &page);
      ok = page.find("Series send completed") != std::string::npos;
      auto without = singleEnv;
      without.push_back("QUERY_STRING=qryexdata=Send&cb0=on&AET_selection=7");
      bench::Measured request = run({QX_BINARY}, without);
      bench::Measured alone =
          run({"storescu", "-aec", "QXBENCH", "127.0.0.1", std::to_string(port), single.files[0]}, {"TCP_NODELAY=1"});
      ok = ok && alone.exitStatus == 0;
      if (!ok) fprintf(stderr, "the one-image send failed:\n%s\n", page.substr(0, 2000).c_str());
      if (round == 0) continue;
      singleMs.push_back(job.wallMs);
      singleFloorMs.push_back(request.wallMs + alone.wallMs);
    }
    fs::remove_all(single.base);
  }
  kill(receiver, SIGTERM);
  waitpid(receiver, nullptr, 0);
  fs::remove_all(base);
  if (!ok) return 1;
  double f = bench::median(floorMs), o = bench::median(oneCallMs), p = bench::median(perImageMs);
  printf("series: %d images (64 x 64), receiver storescp on 127.0.0.1, TCP_NODELAY=1\n", images);
  printf("storescu alone, one association (median of %d): %.1f ms\n", rounds, f);
  printf("Send, one call (median of %d): %.1f ms, ratio to storescu alone %.2f (target <= 1.20)\n", rounds, o, o / f);
  double pf = bench::median(perFileFloorMs);
  if (perImageRows) {
  printf("Send, one storescu per image (median of %d): %.1f ms, ratio %.2f; per image %.1f ms\n", rounds, p, p / f,
         p / images);
  printf("storescu once per file (median of %d): %.1f ms; per image %.1f ms, ratio %.2f (target <= 1.20)\n", rounds,
         pf, pf / images, p / pf);
  bench::tableRow("Send of " + std::to_string(images) + " images, one call", bench::ms(o),
                  bench::ms(f) + " (storescu alone, one association)", o / f, "<= 1.2x");
  bench::tableRow("Send, per image", bench::ms(p / images), bench::ms(pf / images) + " (one storescu run per file)",
                  p / pf, "<= 1.2x");
  }
  double sj = bench::median(singleMs), sf = bench::median(singleFloorMs);
  printf("Send of one image as a job, page (median of %d): %.1f ms; request without a transfer + storescu alone: "
         "%.1f ms, ratio %.2f (target <= 1.30)\n",
         singleRounds, sj, sf, sj / sf);
  bench::tableRow("Send of one image (a job), the page", bench::ms(sj),
                  bench::ms(sf) + " (the request without a transfer + one storescu run)", sj / sf, "<= 1.3x");
  return 0;
}
