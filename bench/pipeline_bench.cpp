// Drives the write pipeline on its own, for the benchmark: one image behind
// its size tag, written to every device given, with the pipeline's knobs
// from the command line; and, to choose how to keep a fast device busy, the
// same bytes written by an io_uring loop at a given queue depth. Prints the
// seconds taken on stdout, and what failed on stderr.
//
//   pipeline_bench --image FILE --tag-sector N [--writers K] [--buffers B]
//                  [--chunk BYTES] [--buffered] [--uring DEPTH] DEVICE...

#include "support/AlignedBuffer.h"
#include "io/Pipeline.h"
#include "io/Tuning.h"

#include <liburing.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace tavorin;

namespace {

// The image's bytes (whole sectors, the last one padded) at `first`, with
// `depth` O_DIRECT writes in flight; the size tag is left out, one sector
// is not what is measured.
int WriteWithUring(int image, uint64_t bytes, int device, uint64_t first,
                   size_t chunk, unsigned depth) {
  io_uring ring;
  if (int err = io_uring_queue_init(depth, &ring, 0); err < 0) {
    std::fprintf(stderr, "io_uring_queue_init: %s\n", std::strerror(-err));
    return 1;
  }
  std::vector<std::unique_ptr<AlignedBuffer>> buffers;
  std::vector<size_t> idle;
  for (unsigned i = 0; i < depth; ++i) {
    buffers.push_back(std::make_unique<AlignedBuffer>(chunk, kIoAlignment));
    idle.push_back(i);
  }
  uint64_t at = 0;
  unsigned inFlight = 0;
  while (at < bytes || inFlight > 0) {
    while (at < bytes && !idle.empty()) {
      size_t b = idle.back();
      idle.pop_back();
      size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, bytes - at));
      ssize_t got =
          ::pread(image, buffers[b]->data(), want, static_cast<off_t>(at));
      if (got != static_cast<ssize_t>(want)) {
        std::fprintf(stderr, "reading the image failed\n");
        return 1;
      }
      size_t padded = (want + 511) / 512 * 512;
      std::memset(buffers[b]->data() + want, 0, padded - want);
      io_uring_sqe *sqe = io_uring_get_sqe(&ring);
      io_uring_prep_write(sqe, device, buffers[b]->data(),
                          static_cast<unsigned>(padded), first * 512 + at);
      io_uring_sqe_set_data64(sqe, b);
      io_uring_submit(&ring);
      ++inFlight;
      at += want;
    }
    io_uring_cqe *cqe = nullptr;
    if (int err = io_uring_wait_cqe(&ring, &cqe); err < 0) {
      std::fprintf(stderr, "io_uring_wait_cqe: %s\n", std::strerror(-err));
      return 1;
    }
    if (cqe->res < 0) {
      std::fprintf(stderr, "write: %s\n", std::strerror(-cqe->res));
      return 1;
    }
    idle.push_back(static_cast<size_t>(io_uring_cqe_get_data64(cqe)));
    io_uring_cqe_seen(&ring, cqe);
    --inFlight;
  }
  io_uring_queue_exit(&ring);
  return ::fdatasync(device) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  std::string imagePath;
  uint64_t tagSector = 0;
  PipelineOptions options;
  bool direct = true;
  unsigned uring = 0;
  std::vector<std::string> devices;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s wants a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--image")
      imagePath = next();
    else if (a == "--tag-sector")
      tagSector = std::stoull(next());
    else if (a == "--writers")
      options.writersPerSink = static_cast<unsigned>(std::stoul(next()));
    else if (a == "--buffers")
      options.buffers = std::stoul(next());
    else if (a == "--chunk")
      options.chunkBytes = std::stoul(next());
    else if (a == "--buffered")
      direct = false;
    else if (a == "--uring")
      uring = static_cast<unsigned>(std::stoul(next()));
    else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    } else
      devices.push_back(a);
  }
  if (imagePath.empty() || devices.empty()) {
    std::fprintf(stderr, "usage: pipeline_bench --image FILE --tag-sector N "
                         "[--writers K] [--buffers B] [--chunk BYTES] "
                         "[--buffered] [--uring DEPTH] DEVICE...\n");
    return 2;
  }
  int image = ::open(imagePath.c_str(), O_RDONLY);
  struct stat st {};
  if (image < 0 || ::fstat(image, &st) != 0) {
    std::perror(imagePath.c_str());
    return 1;
  }
  std::vector<int> fds;
  for (const std::string &d : devices) {
    int fd = ::open(d.c_str(), O_RDWR | O_EXCL | (uring ? O_DIRECT : 0));
    if (fd < 0) {
      std::perror(d.c_str());
      return 1;
    }
    fds.push_back(fd);
  }
  const uint64_t bytes = static_cast<uint64_t>(st.st_size);
  auto t0 = std::chrono::steady_clock::now();
  int status = 0;
  if (uring) {
    status = WriteWithUring(image, bytes, fds[0], tagSector + 1,
                            options.chunkBytes, uring);
  } else {
    std::vector<PipelineSink> sinks;
    for (size_t i = 0; i < fds.size(); ++i)
      sinks.push_back({devices[i], fds[i], direct, {}, {}});
    std::vector<PipelineImage> images{{"image (" + imagePath + ")", tagSector,
                                       tagSector + 1, bytes,
                                       PreadSource(image)}};
    Pipeline pipeline(options, std::move(images), std::move(sinks));
    PipelineResult r = pipeline.Run();
    for (size_t i = 0; i < r.sinks.size(); ++i)
      if (!r.sinks[i].result) {
        std::fprintf(stderr, "%s: %s\n", devices[i].c_str(),
                     r.sinks[i].result.error().c_str());
        status = 1;
      }
  }
  auto t1 = std::chrono::steady_clock::now();
  std::printf("%.3f\n", std::chrono::duration<double>(t1 - t0).count());
  return status;
}
