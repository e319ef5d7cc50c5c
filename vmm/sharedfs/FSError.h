#pragma once
// The failure of every shared-folder operation: one host error number. The numbering is the
// original host platform's (the FUSE codec translates it to Linux numbers on the wire); the
// host layer (HostFS) translates the errno values of real Linux calls into it by name.
#include <cstdint>
#include <exception>

namespace davoz {

// Host error numbers, in the numbering FSError.code uses.
namespace herr {
inline constexpr int32_t kEPERM = 1, kENOENT = 2, kESRCH = 3, kEINTR = 4, kEIO = 5, kENXIO = 6,
                         kE2BIG = 7, kENOEXEC = 8, kEBADF = 9, kECHILD = 10, kEDEADLK = 11,
                         kENOMEM = 12, kEACCES = 13, kEFAULT = 14, kENOTBLK = 15, kEBUSY = 16,
                         kEEXIST = 17, kEXDEV = 18, kENODEV = 19, kENOTDIR = 20, kEISDIR = 21,
                         kEINVAL = 22, kENFILE = 23, kEMFILE = 24, kENOTTY = 25, kETXTBSY = 26,
                         kEFBIG = 27, kENOSPC = 28, kESPIPE = 29, kEROFS = 30, kEMLINK = 31,
                         kEPIPE = 32, kEDOM = 33, kERANGE = 34, kEAGAIN = 35, kENOTSUP = 45,
                         kETIMEDOUT = 60, kELOOP = 62, kENAMETOOLONG = 63, kENOTEMPTY = 66,
                         kEDQUOT = 69, kESTALE = 70, kENOLCK = 77, kENOSYS = 78,
                         kEOVERFLOW = 84, kENOATTR = 93, kEOPNOTSUPP = 102;
}  // namespace herr

struct FSError : std::exception {
  int32_t code = 0;
  explicit FSError(int32_t c) : code(c) {}
  const char* what() const noexcept override { return "FSError"; }
  bool operator==(const FSError& o) const { return code == o.code; }
};

}  // namespace davoz
