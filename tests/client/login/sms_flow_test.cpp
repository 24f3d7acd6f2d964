/*
 * Tests SmsFlow, which turns each SMS-step result into the dialog's next action, counts wrong
 * codes and drives the resend countdown. The constructor's argument picks the message language, as
 * the English and Chinese expectations show. OnResult takes the request kind and its result and
 * returns an SmsAction; StartCountdown followed by repeated Tick calls yields the resend button
 * text.
 */
#include "client/login/sms_flow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A fresh flow per row keeps the wrong-code count from carrying over. A failed phone query ends
// with -1. A sent code with any nonnegative result enables submit, and a negative one ends with
// that result. Result 23 on verify ends with -1; -1 on verify keeps the dialog open with an error.
// Unknown request 9 does nothing.
TEST(SmsFlow, EachAnswerLeadsToItsAction) {
  const struct {
    int request;
    int32_t result;
    bool showPhone, startSend, enableSubmit, end;
    int32_t endCode;
    const char* message;
  } cases[] = {
      {SMS_PHONE_QUERY, 0, true, true, false, false, 0, ""},
      {SMS_PHONE_QUERY, -1, false, false, false, true, -1, "No phone had bind to your account!"},
      {SMS_PHONE_QUERY, -4, false, false, false, true, -1, "No phone had bind to your account!"},
      {SMS_CODE_SENT, 0, false, false, true, false, 0, ""},
      {SMS_CODE_SENT, 3, false, false, true, false, 0, ""},
      {SMS_CODE_SENT, -9, false, false, false, true, -9,
       "Please relogin or contact the administrator to ensure that the message service is normal"},
      {SMS_CODE_VERIFIED, 0, false, false, false, true, 0, ""},
      {SMS_CODE_VERIFIED, 4, false, false, false, true, 4, ""},
      {SMS_CODE_VERIFIED, 23, false, false, false, true, -1, "No resource, please inform administrator!!"},
      {SMS_CODE_VERIFIED, -1, false, false, false, false, 0, "SMS auth code error!"},
      {9, 0, false, false, false, false, 0, ""},
  };
  for (const auto& c : cases) {
    SmsFlow flow(1033);
    SmsAction a = flow.OnResult(c.request, c.result);
    EXPECT_EQ(a.showPhone, c.showPhone) << c.request << "/" << c.result;
    EXPECT_EQ(a.startSend, c.startSend) << c.request << "/" << c.result;
    EXPECT_EQ(a.enableSubmit, c.enableSubmit) << c.request << "/" << c.result;
    EXPECT_EQ(a.end, c.end) << c.request << "/" << c.result;
    // endCode is checked only for rows that end the dialog.
    if (c.end) {
      EXPECT_EQ(a.endCode, c.endCode) << c.request << "/" << c.result;
    }
    EXPECT_EQ(a.message, c.message) << c.request << "/" << c.result;
  }
}

// Two wrong codes keep the dialog open, and the third ends it with the third result, -8. A right
// code after two wrong ones ends with 0.
TEST(SmsFlow, TheThirdWrongCodeEndsTheDialogWithItsResultAndARightOneBeforeThatGoesOn) {
  SmsFlow flow(2052);
  EXPECT_FALSE(flow.OnResult(SMS_CODE_VERIFIED, -7).end);
  SmsAction second = flow.OnResult(SMS_CODE_VERIFIED, -7);
  EXPECT_FALSE(second.end);
  EXPECT_EQ(second.message, "手机校验码错误！");
  SmsAction third = flow.OnResult(SMS_CODE_VERIFIED, -8);
  EXPECT_TRUE(third.end);
  EXPECT_EQ(third.endCode, -8);

  SmsFlow other(1033);
  other.OnResult(SMS_CODE_VERIFIED, -7);
  other.OnResult(SMS_CODE_VERIFIED, -7);
  SmsAction right = other.OnResult(SMS_CODE_VERIFIED, 0);
  EXPECT_TRUE(right.end);
  EXPECT_EQ(right.endCode, 0);
}

// StartCountdown(5) yields five ticks showing 04 down to 00. The next Tick returns false and
// leaves the plain text. With 60, the first tick already shows 59.
TEST(SmsFlow, TheCountdownShowsEachSecondDownToZeroThenThePlainText) {
  SmsFlow flow(1033);
  flow.StartCountdown(5);
  std::vector<std::string> shown;
  std::string text;
  while (flow.Tick(&text)) shown.push_back(text);
  EXPECT_EQ(shown, (std::vector<std::string>{"Reacquire SMS(04 s)", "Reacquire SMS(03 s)", "Reacquire SMS(02 s)",
                                             "Reacquire SMS(01 s)", "Reacquire SMS(00 s)"}));
  EXPECT_EQ(text, "Reacquire SMS");
  SmsFlow chinese(2052);
  chinese.StartCountdown(60);
  ASSERT_TRUE(chinese.Tick(&text));
  EXPECT_EQ(text, "重新获取短信(59 s)");
}

}  // namespace
