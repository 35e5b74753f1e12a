// picture_converter.cpp: the converter of an image, by its transfer syntax.
#include "toolkit/picture_converter.h"

#include <cstdlib>
#include <cstring>

namespace {

// Chooses the branch taken in pictureRouteFor; only NoConverter rows use their own name as the
// route's syntaxName.
enum class Family { Uncompressed, Jpeg, Rle, JpegLs, Jpeg2000, NoConverter };

// One row of kSyntaxes. In every row whose family has a converter the name is "", because
// pictureRouteFor reads it only for NoConverter.
struct SyntaxRow {
  const char* uid;
  Family family;
  const char* name;  // for the syntaxes no converter reads
};

// The transfer syntaxes with a route, and the image syntaxes known to have
// none in Debian (named in the line of an image without picture).
constexpr SyntaxRow kSyntaxes[] = {
    {"1.2.840.10008.1.2", Family::Uncompressed, ""},
    {"1.2.840.10008.1.2.1", Family::Uncompressed, ""},
    {"1.2.840.10008.1.2.1.99", Family::Uncompressed, ""},  // deflated: DCMTK inflates it while reading
    {"1.2.840.10008.1.2.2", Family::Uncompressed, ""},
    {"1.2.840.10008.1.2.4.50", Family::Jpeg, ""},  // baseline
    {"1.2.840.10008.1.2.4.51", Family::Jpeg, ""},  // extended
    {"1.2.840.10008.1.2.4.53", Family::Jpeg, ""},  // spectral selection
    {"1.2.840.10008.1.2.4.55", Family::Jpeg, ""},  // full progression
    {"1.2.840.10008.1.2.4.57", Family::Jpeg, ""},  // lossless
    {"1.2.840.10008.1.2.4.70", Family::Jpeg, ""},  // lossless, first-order prediction
    {"1.2.840.10008.1.2.5", Family::Rle, ""},
    {"1.2.840.10008.1.2.4.80", Family::JpegLs, ""},
    {"1.2.840.10008.1.2.4.81", Family::JpegLs, ""},
    {"1.2.840.10008.1.2.4.90", Family::Jpeg2000, ""},
    {"1.2.840.10008.1.2.4.91", Family::Jpeg2000, ""},
    {"1.2.840.10008.1.2.4.92", Family::Jpeg2000, ""},  // multi-component extensions
    {"1.2.840.10008.1.2.4.93", Family::Jpeg2000, ""},
    {"1.2.840.10008.1.2.4.94", Family::NoConverter, "JPIP Referenced"},
    {"1.2.840.10008.1.2.4.95", Family::NoConverter, "JPIP Referenced Deflate"},
    {"1.2.840.10008.1.2.4.100", Family::NoConverter, "MPEG2 Main Profile / Main Level"},
    {"1.2.840.10008.1.2.4.100.1", Family::NoConverter, "MPEG2 Main Profile / Main Level"},
    {"1.2.840.10008.1.2.4.101", Family::NoConverter, "MPEG2 Main Profile / High Level"},
    {"1.2.840.10008.1.2.4.101.1", Family::NoConverter, "MPEG2 Main Profile / High Level"},
    {"1.2.840.10008.1.2.4.102", Family::NoConverter, "MPEG-4 AVC/H.264"},
    {"1.2.840.10008.1.2.4.102.1", Family::NoConverter, "MPEG-4 AVC/H.264"},
    {"1.2.840.10008.1.2.4.103", Family::NoConverter, "MPEG-4 AVC/H.264"},
    {"1.2.840.10008.1.2.4.103.1", Family::NoConverter, "MPEG-4 AVC/H.264"},
    {"1.2.840.10008.1.2.4.104", Family::NoConverter, "MPEG-4 AVC/H.264"},
    {"1.2.840.10008.1.2.4.104.1", Family::NoConverter, "MPEG-4 AVC/H.264"},
    {"1.2.840.10008.1.2.4.105", Family::NoConverter, "MPEG-4 AVC/H.264"},
    {"1.2.840.10008.1.2.4.105.1", Family::NoConverter, "MPEG-4 AVC/H.264"},
    {"1.2.840.10008.1.2.4.106", Family::NoConverter, "MPEG-4 AVC/H.264"},
    {"1.2.840.10008.1.2.4.106.1", Family::NoConverter, "MPEG-4 AVC/H.264"},
    {"1.2.840.10008.1.2.4.107", Family::NoConverter, "HEVC/H.265"},
    {"1.2.840.10008.1.2.4.108", Family::NoConverter, "HEVC/H.265"},
    {"1.2.840.10008.1.2.4.110", Family::NoConverter, "JPEG XL"},
    {"1.2.840.10008.1.2.4.111", Family::NoConverter, "JPEG XL"},
    {"1.2.840.10008.1.2.4.112", Family::NoConverter, "JPEG XL"},
    {"1.2.840.10008.1.2.4.201", Family::NoConverter, "High-Throughput JPEG 2000"},
    {"1.2.840.10008.1.2.4.202", Family::NoConverter, "High-Throughput JPEG 2000"},
    {"1.2.840.10008.1.2.4.203", Family::NoConverter, "High-Throughput JPEG 2000"},
    {"1.2.840.10008.1.2.8.1", Family::NoConverter, "Deflated Image Frame Compression"},
};

// A setting's value: the default when the variable is not set, "" when it
// is set but blank (no such program installed).
std::string setting(const char* name, const char* fallback) {
  // A null getenv means the variable is unset, so the default applies. A set value is trimmed of
  // spaces and tabs at both ends, and an all-blank value becomes "".
  const char* value = getenv(name);
  if (value == nullptr) return fallback;
  std::string text = value;
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  // For example, "  gdcmconv --raw " has first = 2 and last non-blank = 15, so substr(2, 14)
  // yields "gdcmconv --raw".
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// This converter is used both by the uncompressed family and as the second step of the JPEG 2000
// route, which converts the decoder's uncompressed copy.
std::string uncompressedConverter() { return setting("QX_PICTURE_CONVERTER", "dcm2pnm"); }

}  // namespace

// Scans every row and keeps the matching one. A UID absent from the table leaves row null and
// returns a route whose converter is "", so available() is false.
picture_route_t pictureRouteFor(const std::string& transferSyntaxUid) {
  picture_route_t route;
  const SyntaxRow* row = nullptr;
  for (const SyntaxRow& candidate : kSyntaxes)
    if (transferSyntaxUid == candidate.uid) row = &candidate;
  // No meta header: DCMTK detects the encoding of the dataset itself.
  if (transferSyntaxUid.empty()) row = &kSyntaxes[0];
  // For an unknown UID such as "1.2.3", syntaxName becomes "Images in transfer syntax 1.2.3".
  // missingDecoderText recognises that name by its "Images " prefix.
  if (row == nullptr) {
    route.syntaxName = "Images in transfer syntax " + transferSyntaxUid;
    return route;
  }
  switch (row->family) {
    case Family::Uncompressed:
      // syntaxName stays "" here, which missingDecoderText reports as "Uncompressed" when this
      // setting is blank.
      route.converter = uncompressedConverter();
      break;
    case Family::Jpeg:
      route.syntaxName = "JPEG";
      route.converter = setting("QX_JPEG_CONVERTER", "dcmj2pnm");
      break;
    case Family::Rle:
      route.syntaxName = "RLE";
      // RLE is read by the same program as JPEG, so both follow the single setting
      // QX_JPEG_CONVERTER.
      route.converter = setting("QX_JPEG_CONVERTER", "dcmj2pnm");
      break;
    case Family::JpegLs:
      route.syntaxName = "JPEG-LS";
      route.converter = setting("QX_JPEGLS_CONVERTER", "dcml2pnm");
      break;
    case Family::Jpeg2000:
      route.syntaxName = "JPEG 2000";
      // The converter is filled in only when a decoder is configured. If QX_JPEG2000_DECODER is
      // set but blank, the route is unavailable even though dcm2pnm itself would be available.
      route.decoder = setting("QX_JPEG2000_DECODER", "gdcmconv --raw");
      if (!route.decoder.empty()) route.converter = uncompressedConverter();
      break;
    case Family::NoConverter:
      // The converter stays "" for these syntaxes, so only the name reaches the line of an image
      // without a picture.
      route.syntaxName = row->name;
      break;
  }
  return route;
}

// Builds the reason shown when route.available() is false. For example, a .4.90 image with a blank
// decoder setting gives "JPEG 2000 images need a decoder, none is installed".
std::string missingDecoderText(const picture_route_t& route) {
  // An empty syntaxName only comes from the uncompressed family, and its missing program is named
  // "Uncompressed".
  std::string kind = route.syntaxName.empty() ? "Uncompressed" : route.syntaxName;
  // "Images in transfer syntax 1.2.3" already says "images".
  if (kind.compare(0, 7, "Images ") == 0) return kind + " need a decoder, none is installed";
  // Every known kind name (JPEG, RLE, a syntax's name) is followed by "images" to form the
  // sentence.
  return kind + " images need a decoder, none is installed";
}
