#pragma once
// The login chain: runs the login steps one after the other, as the gateway names
// them, asking the login window for each step's input through a callback, until the
// gateway declares the login complete or a step fails. A failed login forgets the
// session on the client side (the session cookie expired, ClientSettings.sessionId
// all zero).
#include <cstdint>
#include <functional>

#include "client/login/login_steps.h"
#include "common/http/client_certificate.h"

// What the login window gives the chain before a step. The chain clears it before
// each call; the callback fills what the step needs.
struct AuthInput {
  // AUTH_ACCOUNT: the typed verification code and the check value of the image shown
  // (VerifyCodeRecord.check); account and password go to ClientSettings.
  std::u16string code;
  std::u16string check;
  // AUTH_CERT, AUTH_USB_KEY: the chosen certificate; none (not Valid) for AUTH_CERT
  // lets the client pick from the user certificate folder (CertAuthByCapiEngine).
  ClientCertificate certificate;
  // AUTH_KICK_OUT: true when the user agreed to end the other session.
  bool kickOut = false;
};

// The login window's part. Called on the chain's thread with the step about to run:
// a negative result ends the chain as a failure. AUTH_SMS: runs the SMS window and
// returns its end code, which becomes the next step (0 logged in). AUTH_CHANGE_PASSWORD:
// runs the change-password window (0 or more: changed or dismissed). AUTH_HARD_INFO
// needs nothing.
using CollectAuthInput = std::function<int32_t(int32_t step, AuthInput& input)>;

// 0 logged in; 32 the change-password window has run and the user must log in again
// (the session is left as the account step stored it); negative: -1 failure or
// declined by the user, -2 refused by the gateway (code in lastAuthErrorCode).
int32_t RunAuthChain(int32_t firstStep, const CollectAuthInput& collect);

// The re-login of permanent online with the stored account: account, hardware
// information and certificate steps (the certificate step presents firstCertificate,
// none when null) without asking anybody. 0 logged in; a positive value is a step
// that needs the user; -2 the stored account or password is wrong (x-errcode 2 or 3,
// logged); -1 any other failure or refusal, after which the caller forgets the session.
int32_t RunReloginChain(const ClientCertificate* firstCertificate);

// Forgets the session on the client side: the session cookie expired and
// ClientSettings.sessionId all zero.
void DiscardLoginSession();
