// "View" of a series whose images come in every transfer syntax a Debian
// decoder reads (made at test time from the generator's images with DCMTK's
// and GDCM's encoders): each gets a PNG of the image's size, from the
// converter its syntax needs; an image no installed decoder reads gets a line
// that names its syntax.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "html/page.h"
#include "toolkit/dicomdb.h"

namespace {

// Width and height from a PNG's IHDR chunk; {0, 0} when the file is no PNG.
std::pair<uint32_t, uint32_t> pngSize(const std::string& hostFile) {
  std::string data = readFile(hostFile);
  if (data.size() < 24 || data.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0 || data.compare(12, 4, "IHDR") != 0)
    return {0, 0};
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(data[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

std::string attributeOf(const std::string& hostFile, uint16_t group, uint16_t element) {
  DicomImage image;
  char value[300] = {0};
  if (image.open(hostFile.c_str())) image.getAt(group, element, value, sizeof value);
  return value;
}

// One image of the series: the encoder that rewrites the generated file
// (empty: left uncompressed) and the transfer syntax it must then carry.
struct Encoding {
  std::vector<std::string> encoder;  // the input and output file are appended
  const char* transferSyntax;
};

const Encoding kEncodings[] = {
    {{}, "1.2.840.10008.1.2.1"},
    {{"dcmcjpeg", "+eb"}, "1.2.840.10008.1.2.4.50"},  // baseline
    {{"dcmcjpeg", "+ee"}, "1.2.840.10008.1.2.4.51"},  // extended
    {{"dcmcjpeg", "+el"}, "1.2.840.10008.1.2.4.57"},  // lossless
    {{"dcmcjpeg", "+e1"}, "1.2.840.10008.1.2.4.70"},  // lossless, first-order prediction
    {{"dcmcrle"}, "1.2.840.10008.1.2.5"},
    {{"dcmcjpls"}, "1.2.840.10008.1.2.4.80"},
    {{"dcmcjpls", "+en"}, "1.2.840.10008.1.2.4.81"},  // near-lossless
    {{"gdcmconv", "--j2k"}, "1.2.840.10008.1.2.4.90"},
    {{"gdcmconv", "--j2k", "--lossy", "-q", "30"}, "1.2.840.10008.1.2.4.91"},
};
constexpr size_t kImages = sizeof kEncodings / sizeof kEncodings[0];

class CompressedView : public ::testing::Test {
 protected:
  GatewayFixture fx;
  std::vector<std::string> files;  // host paths, I1..In
  std::vector<std::string> sopUids;

  std::string archiveHost() const { return fx.drives() + "/d/archive"; }
  std::string cacheHost() const { return fx.webRoot() + "/Quorin/ImageCache"; }
  static std::string gatewayName(size_t i) { return "d:\\archive\\P1\\S1\\R1\\I" + std::to_string(i + 1) + ".dcm"; }

  void SetUp() override {
    fx.writeMarkerTemplate();
    // 48 columns, 64 rows: a picture with width and height swapped shows.
    ASSERT_TRUE(runQxgen({"--out", archiveHost(), "--patients", "1", "--studies", "1", "--series", "1", "--images",
                          std::to_string(kImages), "--seed", "31", "--rows", "64", "--cols", "48"}));
    for (size_t i = 0; i < kImages; ++i) {
      std::string file = archiveHost() + "/P1/S1/R1/I" + std::to_string(i + 1) + ".dcm";
      if (!kEncodings[i].encoder.empty()) {
        std::vector<std::string> args = kEncodings[i].encoder;
        args.push_back(file);
        args.push_back(file + ".enc");
        ASSERT_EQ(runProgram(args), 0) << args[0];
        std::filesystem::rename(file + ".enc", file);
      }
      ASSERT_EQ(attributeOf(file, 0x0002, 0x0010), kEncodings[i].transferSyntax) << file;
      files.push_back(file);
      sopUids.push_back(attributeOf(file, 0x0008, 0x0018));
    }
    fx.writeConf("DatabaseLocations.conf", "[1]\nDevice=Archive\nDirectory=d:\\archive\n");
    ASSERT_NE(fx.get("kv1=idxgen").body().find("Write 1 records"), std::string::npos);
  }

  std::string view(std::map<std::string, std::string> extra = {}) {
    return withoutProgressMarkers(fx.get("qryexdata=View&cb0=on", std::move(extra)).body());
  }
};

TEST_F(CompressedView, EveryDecodableSyntaxGivesAPictureOfTheImagesSize) {
  std::string page = view();
  for (size_t i = 0; i < kImages; ++i) {
    SCOPED_TRACE(kEncodings[i].transferSyntax);
    EXPECT_NE(page.find("<img src=ImageCache/" + sopUids[i] + ".png"), std::string::npos) << page;
    auto [width, height] = pngSize(cacheHost() + "/" + sopUids[i] + ".png");
    EXPECT_EQ(width, 48u);
    EXPECT_EQ(height, 64u);
  }
  EXPECT_NE(page.find("<p>Series load completed</p>"), std::string::npos) << page;
  EXPECT_EQ(page.find("No picture"), std::string::npos);
  // Only the pictures: the decoder's uncompressed copies are gone.
  EXPECT_EQ(listDirectory(cacheHost()).size(), kImages);

  // The image view makes the same pictures into its own cache.
  std::string series = attributeOf(files[0], 0x0020, 0x000E);
  std::string images = withoutProgressMarkers(fx.get("kv1=dbim&kv2=" + series + "&kv3=db_1").body());
  EXPECT_NE(images.find("<p>Image Load completed</p>"), std::string::npos) << images;
  for (size_t i = 0; i < kImages; ++i) {
    auto [width, height] = pngSize(fx.webRoot() + "/QX/ImageCache/" + sopUids[i] + ".png");
    EXPECT_EQ(width, 48u) << kEncodings[i].transferSyntax;
    EXPECT_EQ(height, 64u) << kEncodings[i].transferSyntax;
  }
}

// A syntax whose decoder is not installed (its setting blank, or its
// program not found), and one for which Debian has none: the line names the
// syntax; the other images still get their pictures.
TEST_F(CompressedView, ImagesNoInstalledDecoderReadsAreNamedBySyntax) {
  // The JPEG 2000 lossless image relabelled as MPEG2: no converter reads it.
  std::string mpeg = files[8];
  ASSERT_EQ(runProgram({"/usr/bin/python3", "-c",
                        "import pydicom,sys\nds=pydicom.dcmread(sys.argv[1])\n"
                        "ds.file_meta.TransferSyntaxUID='1.2.840.10008.1.2.4.100'\n"
                        "ds.save_as(sys.argv[1], write_like_original=True)\n",
                        mpeg}),
            0);
  struct Case {
    std::map<std::string, std::string> settings;
    std::vector<std::pair<size_t, std::string>> missing;  // image, its kind
  };
  const Case cases[] = {
      {{{"QX_JPEG2000_DECODER", ""}}, {{8, "MPEG2 Main Profile / Main Level"}, {9, "JPEG 2000"}}},
      {{{"QX_JPEG2000_DECODER", "qx-no-such-decoder --raw"}, {"QX_JPEGLS_CONVERTER", "qx-no-such-converter"}},
       {{6, "JPEG-LS"}, {7, "JPEG-LS"}, {8, "MPEG2 Main Profile / Main Level"}, {9, "JPEG 2000"}}},
      {{{"QX_JPEG_CONVERTER", " "}},
       {{1, "JPEG"}, {2, "JPEG"}, {3, "JPEG"}, {4, "JPEG"}, {5, "RLE"}, {8, "MPEG2 Main Profile / Main Level"}}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(fx.webRoot() + "/Quorin");
    std::string page = view(c.settings);
    for (const auto& [image, kind] : c.missing) {
      EXPECT_EQ(countOf(page, "<span class=\"failed\">No picture of " + htmlEscape(gatewayName(image)) + ": " + kind +
                                  " images need a decoder, none is installed</span>"),
                1u)
          << kind << "\n" << page;
    }
    EXPECT_EQ(countOf(page, "<img "), kImages - c.missing.size()) << page;
    EXPECT_EQ(countOf(page, "Series view incomplete: " + std::to_string(c.missing.size()) + " of " +
                                std::to_string(kImages) + " images have no picture"),
              1u);
    EXPECT_EQ(listDirectory(cacheHost()).size(), kImages - c.missing.size());
  }
}

}  // namespace
