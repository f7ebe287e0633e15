// A fresh simulated world for every test, and the files and sector patterns
// the tests write; after every test, whatever it did, no handle and no local
// block may be left.

#ifndef TAVORIN_TESTS_FUSING_SIMFIXTURE_H
#define TAVORIN_TESTS_FUSING_SIMFIXTURE_H

#include "platform/sim/Host.h"
#include "platform/sim/World.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

class SimTest : public ::testing::Test {
protected:
  void SetUp() override { sim::Reset(); }

  void TearDown() override {
    EXPECT_THAT(sim::OpenHandles(), ::testing::IsEmpty());
    EXPECT_EQ(sim::LiveLocalAllocations(), 0u);
    EXPECT_EQ(sim::world().faults.Unfired(), 0u) << "a fault never fired";
    for (const std::string &path : files_)
      std::remove(path.c_str());
  }

public:
  sim::World &world() { return sim::world(); }
  sim::CardReader &card() { return sim::world().card; }

  /// An image file whose byte i is a function of i and `seed`, so images
  /// and their offsets can be told apart on the card.
  std::wstring MakeImage(const std::string &name, size_t bytes,
                         uint8_t seed = 1) {
    std::string path = ::testing::TempDir() + "tavorin-" +
                       std::to_string(::getpid()) + "-" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> data(bytes);
    for (size_t i = 0; i < bytes; ++i)
      data[i] = static_cast<char>((i * 7 + i / 512 + seed * 31) & 0xFF);
    out.write(data.data(), static_cast<std::streamsize>(bytes));
    files_.push_back(path);
    return std::wstring(path.begin(), path.end());
  }

  static std::vector<uint8_t> ReadHostFile(const std::wstring &wide) {
    std::ifstream in(std::string(wide.begin(), wide.end()), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  /// A buffer of `sectors` sectors, each byte naming its sector and place.
  static std::vector<BYTE> Pattern(size_t sectors, uint8_t seed = 0x5A) {
    std::vector<BYTE> data(sectors * 512);
    for (size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<BYTE>((i / 512) ^ (i % 251) ^ seed);
    return data;
  }

  /// The bytes of `count` sectors of disk `disk` from `first`.
  std::vector<uint8_t> CardBytes(DWORD disk, uint64_t first, uint64_t count) {
    std::vector<uint8_t> out(count * 512);
    card().FindDisk(disk)->store->ReadSectors(first, out.data(), count);
    return out;
  }

private:
  std::vector<std::string> files_;
};

#endif // TAVORIN_TESTS_FUSING_SIMFIXTURE_H
