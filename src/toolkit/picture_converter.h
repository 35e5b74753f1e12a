// picture_converter.h: which outside program makes the PNG picture of an
// image, chosen by the transfer syntax of its file.
//
// Every converter is called alike, "<converter> +Wn +on <image> <png>":
// DCMTK's dcm2pnm reads the uncompressed syntaxes (and deflated ones),
// dcmj2pnm adds the JPEG processes and RLE, dcml2pnm JPEG-LS. DCMTK has no
// JPEG 2000 codec in Debian; there a decoder first writes an uncompressed
// copy ("<decoder> <image> <copy>", GDCM's "gdcmconv --raw" by default),
// which the uncompressed converter then turns into the picture.
//
// Settings (environment of the web server; set but empty means that no such
// program is installed):
//   QX_PICTURE_CONVERTER   uncompressed images        default "dcm2pnm"
//   QX_JPEG_CONVERTER      JPEG and RLE               default "dcmj2pnm"
//   QX_JPEGLS_CONVERTER    JPEG-LS                    default "dcml2pnm"
//   QX_JPEG2000_DECODER    JPEG 2000 (then converted
//                          by QX_PICTURE_CONVERTER)    default "gdcmconv --raw"
#pragma once
#include <string>

// The arguments every converter gets before the image and the picture.
constexpr const char* kConverterArguments = "+Wn +on";

struct picture_route_t {
  // What the line of an image without picture calls its kind of image:
  // "JPEG", "RLE", "JPEG-LS", "JPEG 2000", the syntax's name for syntaxes
  // no converter reads ("MPEG2 Main Profile / Main Level"), "" for the
  // uncompressed ones.
  std::string syntaxName;
  // Command line of the converter without its arguments ("dcmj2pnm"); ""
  // when no converter reads the syntax or its setting is empty.
  std::string converter;
  // Command line of the decoder that writes an uncompressed copy first, or "".
  std::string decoder;
  // True when a program is configured for every step of the route.
  bool available() const { return !converter.empty(); }
};

// The route for a transfer syntax UID ("" for a file without meta header,
// read as uncompressed), from the settings of this process.
picture_route_t pictureRouteFor(const std::string& transferSyntaxUid);

// "JPEG 2000 images need a decoder, none is installed".
std::string missingDecoderText(const picture_route_t& route);
