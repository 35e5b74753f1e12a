// header.cpp: one file's header fields for the database index.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/oflog/oflog.h>

#include <mutex>

#include "toolkit/dicom/parts.h"
#include "toolkit/dicom/prescan.h"
#include "toolkit/dicom/text.h"

namespace qxdicom {

void quietLogging() {
  static std::once_flag once;
  std::call_once(once, [] { OFLog::configure(OFLogger::FATAL_LOG_LEVEL); });
}

void readUnknownVrByDictionary() { dcmEnableUnknownVRConversion.set(OFTrue); }

namespace {

// Elements longer than this (other than the pixel data, where reading stops)
// are left on disk: the index needs only short texts.
const Uint32 kMaxReadLength = 4096;

struct FieldTag {
  int field;
  DcmTagKey tag;
};
const FieldTag kHeaderFields[] = {
    {QX_PATIENT_NAME, DCM_PatientName},
    {QX_PATIENT_ID, DCM_PatientID},
    {QX_PATIENT_SEX, DCM_PatientSex},
    {QX_PATIENT_BIRTH_DATE, DCM_PatientBirthDate},
    {QX_STUDY_UID, DCM_StudyInstanceUID},
    {QX_STUDY_DESCRIPTION, DCM_StudyDescription},
    {QX_STUDY_DATE, DCM_StudyDate},
    {QX_STUDY_ID, DCM_StudyID},
    {QX_SERIES_UID, DCM_SeriesInstanceUID},
    {QX_SERIES_DESCRIPTION, DCM_SeriesDescription},
    {QX_SERIES_NUMBER, DCM_SeriesNumber},
    {QX_MODALITY, DCM_Modality},
    {QX_SOP_UID, DCM_SOPInstanceUID},
    {QX_INSTANCE_NUMBER, DCM_InstanceNumber},
    {QX_BODY_PART_EXAMINED, DCM_BodyPartExamined},
    {QX_INSTITUTION_NAME, DCM_InstitutionName},
};

}  // namespace

namespace {

int readHeaderFields(const char* hostPath, qx_fields* out) {
  memset(out, 0, sizeof *out);
  if (!prescanFile(hostPath, kHeaderLimits).empty()) return QX_HEADER_REFUSED;
  DcmFileFormat file;
  OFCondition status = file.loadFileUntilTag(hostPath, EXS_Unknown, EGL_noChange, kMaxReadLength,
                                             ERM_autoDetect, DCM_PixelData);
  if (status.bad()) return QX_HEADER_NOT_DICOM;
  DcmMetaInfo* meta = file.getMetaInfo();
  DcmDataset* data = file.getDataset();
  if (data == nullptr) return QX_HEADER_NOT_DICOM;

  OFString mediaClass;
  if (meta != nullptr) meta->findAndGetOFString(DCM_MediaStorageSOPClassUID, mediaClass);
  if (mediaClass == UID_MediaStorageDirectoryStorage || data->tagExists(DCM_DirectoryRecordSequence))
    return QX_HEADER_DIRECTORY;

  // A file without the "DICM" preamble is taken only when it carries the
  // identifying UIDs: the automatic detection otherwise accepts some
  // arbitrary bytes as a short dataset.
  bool hasMeta = meta != nullptr && meta->tagExists(DCM_TransferSyntaxUID);
  if (!hasMeta && !data->tagExists(DCM_SOPInstanceUID) && !data->tagExists(DCM_StudyInstanceUID))
    return QX_HEADER_NOT_DICOM;

  OFString charset;
  data->findAndGetOFStringArray(DCM_SpecificCharacterSet, charset);
  TextDecoder decoder(charset);
  for (const FieldTag& f : kHeaderFields) setField(out, f.field, textOf(data, f.tag, decoder));
  return QX_HEADER_IMAGE;
}

}  // namespace

int readHeader(const char* hostPath, qx_fields* out) {
  int kind = failingOnException(-1, [&] { return readHeaderFields(hostPath, out); });
  if (kind != -1) return kind;
  memset(out, 0, sizeof *out);
  return QX_HEADER_NOT_DICOM;
}

}  // namespace qxdicom
