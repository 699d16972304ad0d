// The UVC class requests and request error codes the camera answers with (UVC 1.5,
// A.8 and 4.2.1.2): one place for camera.cpp, controls.cpp and stills.cpp.
#pragma once

#include <cstdint>

namespace camsim {

constexpr uint8_t SET_CUR = 0x01;
constexpr uint8_t GET_CUR = 0x81;
constexpr uint8_t GET_MIN = 0x82;
constexpr uint8_t GET_MAX = 0x83;
constexpr uint8_t GET_RES = 0x84;
constexpr uint8_t GET_LEN = 0x85;
constexpr uint8_t GET_INFO = 0x86;
constexpr uint8_t GET_DEF = 0x87;

constexpr uint8_t ERR_NOT_READY = 0x01;
constexpr uint8_t ERR_WRONG_STATE = 0x02;
constexpr uint8_t ERR_OUT_OF_RANGE = 0x04;
constexpr uint8_t ERR_INVALID_UNIT = 0x05;
constexpr uint8_t ERR_INVALID_CONTROL = 0x06;
constexpr uint8_t ERR_INVALID_REQUEST = 0x07;

}  // namespace camsim
