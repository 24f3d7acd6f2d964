#pragma once
// Antivirus detection: fifteen detectors, each looking for one product in the registry
// store (HKEY_LOCAL_MACHINE), in the product's own files, or in the version resource
// of one of its programs, run in a fixed order. Only the first product found is
// judged by the antivirus check, so the order decides when several are installed.
//
// Folders read from the registry are this system's paths; the file names the
// detectors append to them use '/'.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct AvProductInfo {
  std::string name;
  std::string productVersion;
  std::string engineVersion;
  std::string definitionVersion;
  std::string definitionDate;  // as ParseDateTimeString reads it
  uint32_t productCode = 0;
};

// The products of the latest GetAvInfo, in detection order.
extern std::vector<AvProductInfo> avProductList;

// The date text GetKsgVirusDbDate wrote last ("%04d/%02d/%02d").
extern std::string ksgVirusDbDate;

// Empties the list, runs the detectors in their order and hands out the list; 1 when
// it holds a product, else 0.
uint32_t GetAvInfo(const std::vector<AvProductInfo>** list);

// The detectors, in the order GetAvInfo runs them; each appends the record of its
// product when it finds it.
void DetectKingsoftEnterprise();
void DetectMcAfeeVirusScanEnterprise();
void DetectMcAfeeDesktopProtection();
void DetectTrendMicroPcCillin();
void DetectRising();
void DetectNorton();
void DetectKingsoftSetupOem();
void DetectSymantecEndpointProtection();
void DetectMcAfeeVirusScanOnline();
void DetectTrendMicroOfficeScan();
void DetectJiangmin();
void DetectKaspersky();
void DetectAhnLabV3();
void DetectKingsoftKwspri();
void Detect360Sd();

// The current local time (the checks' clock) as "%04d-%02d-%02d %02d:%02d:%02d".
std::string GetLocalTimeString();

// The newest definition-file date of a Kingsoft "ksg" folder: the largest 32-bit
// little-endian value of bytes 12 to 15 of its files (year in the high half, then
// month and day bytes), written to ksgVirusDbDate. 1 when written, 0 when the folder
// cannot be listed or a file cannot be read.
uint32_t GetKsgVirusDbDate(const std::string& folder);

// Registry key of the code-7 product (named after the vendor's web domain).
constexpr const char* kMcAfeeOnlineKey = "SOFTWARE\\McAfee.com\\VirusScan Online";
