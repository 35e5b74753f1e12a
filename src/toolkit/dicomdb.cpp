// dicomdb.cpp: not built yet.
#include "toolkit/dicomdb.h"
struct DicomDB::Impl {};
DicomDB::DicomDB(const char*) {}
DicomDB::DicomDB(const char*, const char*) {}
DicomDB::~DicomDB() {}
int DicomDB::FindPatients(db_patient_list_tag* l) { l->count = 0; return 0; }
int DicomDB::FindStudies(const db_patient_tag*, db_study_list_tag* l) { l->count = 0; return 0; }
int DicomDB::FindSeries(const db_study_tag*, db_series_list_tag* l) { l->count = 0; return 0; }
int DicomDB::FindImages(const db_series_tag*, db_image_list_tag* l) { l->count = 0; return 0; }
int DicomDB::GetEntries() { return 0; }
int DicomDB::parsedFileCount() const { return 0; }
const char* DicomDB::problem() const { return ""; }
void freePatientList(db_patient_list_tag*) {}
void freeStudyList(db_study_list_tag*) {}
void freeSeriesList(db_series_list_tag*) {}
void freeImageList(db_image_list_tag*) {}
DicomImage::~DicomImage() {}
bool DicomImage::open(const char*) { return false; }
bool DicomImage::getAt(uint16_t, uint16_t, char*, int) { return false; }
void DicomImage::close() {}
bool DicomDictionary::Get(uint16_t, uint16_t, dcm_attribute_tag*) { return false; }
DatabaseLoadTimer databaseLoadTimer;
void DatabaseLoadTimer::start() {}
void DatabaseLoadTimer::stop() {}
void DatabaseLoadTimer::elapsed_time(uint64_t& ns) const { ns = 0; }
