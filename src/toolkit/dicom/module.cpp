// module.cpp: the DICOM module's entry (DCMTK and ACE live here); not built yet.
extern "C" int qx_dicom_module_version() { return 1; }
