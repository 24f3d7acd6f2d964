#pragma once
// What the SMS dialog does with the answers of its three requests (the phone query,
// the code sent, the code checked) and its resend countdown. The dialog carries out
// the actions; the decisions are made here.
#include <cstdint>
#include <string>

// Which request answered.
enum SmsRequest : int {
  SMS_PHONE_QUERY = 1,
  SMS_CODE_SENT = 2,
  SMS_CODE_VERIFIED = 3,
};

// Wrong codes after which the dialog gives up.
constexpr int32_t kSmsMaxWrongCodes = 3;
constexpr uint32_t kSmsResendTickMs = 1000;

struct SmsAction {
  bool showPhone = false;     // the phone number of ClientSettings into its field
  bool clearPhone = false;
  bool startSend = false;     // ask the gateway to send a code now
  bool enableSubmit = false;
  std::string message;        // a message box, "" for none
  bool end = false;           // the dialog ends with endCode
  int32_t endCode = 0;
};

class SmsFlow {
 public:
  // language: the texts' (1033 / 2052).
  explicit SmsFlow(uint16_t language) : language_(language) {}
  SmsAction OnResult(int request, int32_t result);
  int32_t wrongCodes() const { return wrongCodes_; }

  // The resend countdown, started with ClientSettings.smsRetryTime when a send starts.
  void StartCountdown(int32_t seconds) { countdown_ = seconds; }
  // One tick of the timer: the button's text into *text; false when the countdown has
  // run out (the timer stops and the button is usable again, with its plain text).
  bool Tick(std::string* text);

 private:
  uint16_t language_;
  int32_t wrongCodes_ = 0;
  int32_t countdown_ = 0;
};
