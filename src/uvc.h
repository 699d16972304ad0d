// Names from the USB Video Class specification (1.5, appendix A) and the
// USB 2.0 specification (chapter 9) for the protocol constants tavrik uses,
// written once, as the kernel's uvcvideo names them.
#pragma once

#include <cstdint>

// Interface class and subclasses.
constexpr uint8_t UVC_CC_VIDEO = 0x0E;
constexpr uint8_t UVC_SC_VIDEOCONTROL = 0x01;
constexpr uint8_t UVC_SC_VIDEOSTREAMING = 0x02;

// Class-specific descriptor type and the subtypes tavrik reads.
constexpr uint8_t UVC_CS_INTERFACE = 0x24;
constexpr uint8_t UVC_VC_HEADER = 0x01;
constexpr uint8_t UVC_VS_INPUT_HEADER = 0x01;
constexpr uint8_t UVC_VS_STILL_IMAGE_FRAME = 0x03;
constexpr uint8_t UVC_VS_FORMAT_UNCOMPRESSED = 0x04;
constexpr uint8_t UVC_VS_FORMAT_MJPEG = 0x06;
constexpr uint8_t UVC_VS_FRAME_MJPEG = 0x07;
constexpr uint8_t UVC_VS_FORMAT_MPEG2TS = 0x0A;
constexpr uint8_t UVC_VS_FORMAT_DV = 0x0C;
constexpr uint8_t UVC_VS_FORMAT_FRAME_BASED = 0x10;
constexpr uint8_t UVC_VS_FORMAT_STREAM_BASED = 0x12;
// UVC 1.5 adds these.
constexpr uint8_t UVC_VS_FORMAT_H264 = 0x13;
constexpr uint8_t UVC_VS_FORMAT_H264_SIMULCAST = 0x15;
constexpr uint8_t UVC_VS_FORMAT_VP8 = 0x16;
constexpr uint8_t UVC_VS_FORMAT_VP8_SIMULCAST = 0x18;

// Whether a VideoStreaming descriptor subtype is a format descriptor (the
// frames that follow belong to it).
constexpr bool uvc_is_format_subtype(uint8_t subtype) {
    switch (subtype) {
    case UVC_VS_FORMAT_UNCOMPRESSED:
    case UVC_VS_FORMAT_MJPEG:
    case UVC_VS_FORMAT_MPEG2TS:
    case UVC_VS_FORMAT_DV:
    case UVC_VS_FORMAT_FRAME_BASED:
    case UVC_VS_FORMAT_STREAM_BASED:
    case UVC_VS_FORMAT_H264:
    case UVC_VS_FORMAT_H264_SIMULCAST:
    case UVC_VS_FORMAT_VP8:
    case UVC_VS_FORMAT_VP8_SIMULCAST:
        return true;
    default:
        return false;
    }
}

// Class requests and the VideoStreaming control selectors.
constexpr uint8_t UVC_SET_CUR = 0x01;
constexpr uint8_t UVC_GET_CUR = 0x81;
constexpr uint8_t UVC_VS_PROBE_CONTROL = 0x01;
constexpr uint8_t UVC_VS_COMMIT_CONTROL = 0x02;
constexpr uint8_t UVC_VS_STILL_PROBE_CONTROL = 0x03;
constexpr uint8_t UVC_VS_STILL_COMMIT_CONTROL = 0x04;
constexpr uint8_t UVC_VS_STILL_IMAGE_TRIGGER_CONTROL = 0x05;
// VideoControl interface's own control: why the last request stalled.
constexpr uint8_t UVC_VC_REQUEST_ERROR_CODE_CONTROL = 0x02;

// bmRequestType of a class request to an interface: host-to-device and
// device-to-host.
constexpr uint8_t UVC_REQ_CLASS_INTERFACE_OUT = 0x21;
constexpr uint8_t UVC_REQ_CLASS_INTERFACE_IN = 0xA1;

// Bits of a payload header's bmHeaderInfo.
constexpr uint8_t UVC_STREAM_FID = 0x01;  // frame identifier, toggles per frame
constexpr uint8_t UVC_STREAM_EOF = 0x02;  // last payload of the frame
constexpr uint8_t UVC_STREAM_STI = 0x20;  // the payload belongs to a still image
constexpr uint8_t UVC_STREAM_ERR = 0x40;  // the camera flagged this payload as bad

// Status packets: bStatusType of a VideoStreaming interface, and the button
// press event with its values.
constexpr uint8_t UVC_STATUS_TYPE_STREAMING = 0x02;
constexpr uint8_t UVC_STREAM_EVENT_BUTTON = 0x00;
constexpr uint8_t UVC_BUTTON_PRESSED = 0x01;

// USB 2.0: descriptor types, the direction bit of an endpoint address and
// the transfer types of bmAttributes; the interface association descriptor
// (USB 2.0 ECN) groups the interfaces of one function of a composite device.
constexpr uint8_t USB_DT_INTERFACE = 0x04;
constexpr uint8_t USB_DT_INTERFACE_ASSOCIATION = 0x0B;
constexpr uint8_t USB_ENDPOINT_DIR_IN = 0x80;
constexpr uint8_t USB_ENDPOINT_XFERTYPE_MASK = 0x03;
constexpr uint8_t USB_ENDPOINT_XFER_ISOC = 0x01;
constexpr uint8_t USB_ENDPOINT_XFER_BULK = 0x02;
constexpr uint8_t USB_ENDPOINT_XFER_INT = 0x03;
