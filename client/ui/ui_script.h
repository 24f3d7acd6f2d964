#pragma once
// For tests of the whole program: when the environment variable CORVANE_UI_SCRIPT names
// a file, the program carries out its lines one after the other as a user would, on
// the windows as they come up. Each line is one of
//   wait <id>           until a window whose resource id is <id> is shown (60 s at most)
//   set <id> <text>     the text of a field (or editable list) of that window
//   click <id>          a button of that window, or the first link of a label
//   select <id> <n>     item n of a list or tab control of that window
//   expect <id> <text>  until that control of the window (a label, a field, a button)
//                       shows the text (60 s at most)
//   save <path>         from now on, where the program asks for a file to save the
//                       USB-key driver in, path is the answer, given without a dialog
//   grab <file>         the window drawn into a PNG file
//   close               the window closed, as with its close box
// The window is the one of the last "wait"; a field or button that is not there or not
// enabled yet is waited for like a window. Each line carried out, or the one that
// failed (and ends the script), is appended to "<file>.log" as "done <line>" or
// "failed <line>".
constexpr const char* kUiScriptVariable = "CORVANE_UI_SCRIPT";

// Starts the script when the variable is set; needs the application object.
void StartUiScript();
