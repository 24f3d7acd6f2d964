/*
 * Maps an encoding name, given as UTF-16 text, to a code page number by a case-insensitive binary
 * search in a name table sorted by byte order. The name is first tested for the capital "UTF-32"
 * prefix, then for length, then lowered to ASCII small letters one unit at a time.
 * std::lower_bound then finds the first table entry not less than it, and only an exact match
 * yields its code page. The table is read-only and its order is what the search depends on: an
 * entry placed out of byte order would make names around it unfindable.
 */
#include "updater/encoding_names.h"

#include <algorithm>
#include <iterator>
#include <string>

namespace {

// One table entry: a name and the code page it stands for. Several entries share a code page:
// "latin1", "l1" and "iso-8859-1" all give 28591.
struct Alias {
  // Must hold no capital letter, because only the input is lowered: an entry written "UTF-8" could
  // never equal a lowered name.
  const char* name;  // small letters
  // The value returned on a match. No entry holds 0, -1 or kCodePageUtf32Marker, so those results
  // keep their own meaning.
  int32_t codePage;
};

// The usual names of the Windows code pages (DOS, Windows, ISO 8859, Macintosh, EBCDIC,
// KOI8, ISO-2022, EUC, ISCII and the Unicode forms), sorted by name.
constexpr Alias kAliases[] = {
    {"437", 437}, {"_iso-2022-jp$sio", 50222}, {"ansi_x3.4-1968", 20127}, {"ansi_x3.4-1986", 20127},
    {"arabic", 28596}, {"ascii", 20127}, {"asmo-708", 708}, {"big5", 950}, {"big5-hkscs", 950},
    {"ccsid00858", 858}, {"ccsid00924", 20924}, {"ccsid01140", 1140}, {"ccsid01141", 1141},
    {"ccsid01142", 1142}, {"ccsid01143", 1143}, {"ccsid01144", 1144}, {"ccsid01145", 1145},
    {"ccsid01146", 1146}, {"ccsid01147", 1147}, {"ccsid01148", 1148}, {"ccsid01149", 1149},
    {"chinese", 936}, {"cn-big5", 950}, {"cn-gb", 936}, {"cp-gr", 869}, {"cp00858", 858},
    {"cp00924", 20924}, {"cp01140", 1140}, {"cp01141", 1141}, {"cp01142", 1142}, {"cp01143", 1143},
    {"cp01144", 1144}, {"cp01145", 1145}, {"cp01146", 1146}, {"cp01147", 1147}, {"cp01148", 1148},
    {"cp01149", 1149}, {"cp037", 37}, {"cp1025", 21025}, {"cp1026", 1026}, {"cp1047", 1047},
    {"cp1250", 1250}, {"cp1251", 1251}, {"cp1252", 1252}, {"cp1253", 1253}, {"cp1254", 1254},
    {"cp1255", 1255}, {"cp1256", 1256}, {"cp1257", 1257}, {"cp1258", 1258}, {"cp273", 20273},
    {"cp277", 20277}, {"cp278", 20278}, {"cp280", 20280}, {"cp284", 20284}, {"cp285", 20285},
    {"cp290", 20290}, {"cp297", 20297}, {"cp367", 20127}, {"cp420", 20420}, {"cp423", 20423},
    {"cp424", 20424}, {"cp437", 437}, {"cp500", 500}, {"cp819", 28591}, {"cp850", 850},
    {"cp852", 852}, {"cp855", 855}, {"cp857", 857}, {"cp858", 858}, {"cp860", 860}, {"cp861", 861},
    {"cp862", 862}, {"cp863", 863}, {"cp864", 864}, {"cp865", 865}, {"cp866", 866}, {"cp869", 869},
    {"cp870", 870}, {"cp871", 20871}, {"cp875", 875}, {"cp880", 20880}, {"cp905", 20905},
    {"cp936", 936}, {"cp949", 949}, {"cp950", 950}, {"csascii", 20127}, {"csbig5", 950},
    {"cseuckr", 51949}, {"cseucpkdfmtjapanese", 51932}, {"csgb2312", 936}, {"csgb231280", 936},
    {"csibm037", 37}, {"csibm1026", 1026}, {"csibm273", 20273}, {"csibm277", 20277},
    {"csibm278", 20278}, {"csibm280", 20280}, {"csibm284", 20284}, {"csibm285", 20285},
    {"csibm290", 20290}, {"csibm297", 20297}, {"csibm420", 20420}, {"csibm423", 20423},
    {"csibm424", 20424}, {"csibm500", 500}, {"csibm870", 870}, {"csibm871", 20871},
    {"csibm880", 20880}, {"csibm905", 20905}, {"csibmthai", 20838}, {"csiso2022jp", 50221},
    {"csiso2022kr", 50225}, {"csiso58gb231280", 936}, {"csisolatin1", 28591},
    {"csisolatin2", 28592}, {"csisolatin3", 28593}, {"csisolatin4", 28594}, {"csisolatin5", 28599},
    {"csisolatin9", 28605}, {"csisolatinarabic", 28596}, {"csisolatincyrillic", 28595},
    {"csisolatingreek", 28597}, {"csisolatinhebrew", 28598}, {"cskoi8r", 20866},
    {"csksc56011987", 949}, {"csmacintosh", 10000}, {"cspc8codepage437", 437}, {"csshiftjis", 932},
    {"csunicode", 1200}, {"csunicode11utf7", 65000}, {"cswindows31j", 932}, {"cyrillic", 28595},
    {"din_66003", 20106}, {"dos-720", 720}, {"dos-862", 862}, {"dos-874", 874},
    {"ebcdic-cp-ar1", 20420}, {"ebcdic-cp-be", 500}, {"ebcdic-cp-ca", 37}, {"ebcdic-cp-ch", 500},
    {"ebcdic-cp-dk", 20277}, {"ebcdic-cp-es", 20284}, {"ebcdic-cp-fi", 20278},
    {"ebcdic-cp-fr", 20297}, {"ebcdic-cp-gb", 20285}, {"ebcdic-cp-gr", 20423},
    {"ebcdic-cp-he", 20424}, {"ebcdic-cp-is", 20871}, {"ebcdic-cp-it", 20280}, {"ebcdic-cp-nl", 37},
    {"ebcdic-cp-no", 20277}, {"ebcdic-cp-roece", 870}, {"ebcdic-cp-se", 20278},
    {"ebcdic-cp-tr", 20905}, {"ebcdic-cp-us", 37}, {"ebcdic-cp-wt", 37}, {"ebcdic-cp-yu", 870},
    {"ebcdic-cyrillic", 20880}, {"ebcdic-de-273+euro", 1141}, {"ebcdic-dk-277+euro", 1142},
    {"ebcdic-es-284+euro", 1145}, {"ebcdic-fi-278+euro", 1143}, {"ebcdic-fr-297+euro", 1147},
    {"ebcdic-gb-285+euro", 1146}, {"ebcdic-international-500+euro", 1148},
    {"ebcdic-is-871+euro", 1149}, {"ebcdic-it-280+euro", 1144}, {"ebcdic-jp-kana", 20290},
    {"ebcdic-latin9--euro", 20924}, {"ebcdic-no-277+euro", 1142}, {"ebcdic-se-278+euro", 1143},
    {"ebcdic-us-37+euro", 1140}, {"ecma-114", 28596}, {"ecma-118", 28597}, {"elot_928", 28597},
    {"euc-cn", 51936}, {"euc-jp", 51932}, {"euc-kr", 51949},
    {"extended_unix_code_packed_format_for_japanese", 51932}, {"gb18030", 54936}, {"gb2312", 936},
    {"gb2312-80", 936}, {"gb231280", 936}, {"gb_2312-80", 936}, {"gbk", 936}, {"german", 20106},
    {"greek", 28597}, {"greek8", 28597}, {"hebrew", 28598}, {"hz-gb-2312", 52936},
    {"ibm-thai", 20838}, {"ibm00858", 858}, {"ibm00924", 20924}, {"ibm01047", 1047},
    {"ibm01140", 1140}, {"ibm01141", 1141}, {"ibm01142", 1142}, {"ibm01143", 1143},
    {"ibm01144", 1144}, {"ibm01145", 1145}, {"ibm01146", 1146}, {"ibm01147", 1147},
    {"ibm01148", 1148}, {"ibm01149", 1149}, {"ibm037", 37}, {"ibm1025", 21025}, {"ibm1026", 1026},
    {"ibm273", 20273}, {"ibm277", 20277}, {"ibm278", 20278}, {"ibm280", 20280}, {"ibm284", 20284},
    {"ibm285", 20285}, {"ibm290", 20290}, {"ibm297", 20297}, {"ibm367", 20127}, {"ibm420", 20420},
    {"ibm423", 20423}, {"ibm424", 20424}, {"ibm437", 437}, {"ibm500", 500}, {"ibm737", 737},
    {"ibm775", 775}, {"ibm819", 28591}, {"ibm850", 850}, {"ibm852", 852}, {"ibm855", 855},
    {"ibm857", 857}, {"ibm860", 860}, {"ibm861", 861}, {"ibm862", 862}, {"ibm863", 863},
    {"ibm864", 864}, {"ibm865", 865}, {"ibm866", 866}, {"ibm869", 869}, {"ibm870", 870},
    {"ibm871", 20871}, {"ibm880", 20880}, {"ibm905", 20905}, {"irv", 20105},
    {"iso-10646-ucs-2", 1200}, {"iso-2022-jp", 50220}, {"iso-2022-kr", 50225},
    {"iso-8859-1", 28591}, {"iso-8859-11", 874}, {"iso-8859-13", 28603}, {"iso-8859-15", 28605},
    {"iso-8859-2", 28592}, {"iso-8859-3", 28593}, {"iso-8859-4", 28594}, {"iso-8859-5", 28595},
    {"iso-8859-6", 28596}, {"iso-8859-7", 28597}, {"iso-8859-8", 28598},
    {"iso-8859-8 visual", 28598}, {"iso-8859-8-i", 38598}, {"iso-8859-9", 28599},
    {"iso-ir-100", 28591}, {"iso-ir-101", 28592}, {"iso-ir-109", 28593}, {"iso-ir-110", 28594},
    {"iso-ir-126", 28597}, {"iso-ir-127", 28596}, {"iso-ir-138", 28598}, {"iso-ir-144", 28595},
    {"iso-ir-148", 28599}, {"iso-ir-149", 949}, {"iso-ir-58", 936}, {"iso-ir-6", 20127},
    {"iso646-us", 20127}, {"iso8859-1", 28591}, {"iso8859-15", 28605}, {"iso8859-2", 28592},
    {"iso_646.irv:1991", 20127}, {"iso_8859-1", 28591}, {"iso_8859-13", 28603},
    {"iso_8859-15", 28605}, {"iso_8859-1:1987", 28591}, {"iso_8859-2", 28592},
    {"iso_8859-2:1987", 28592}, {"iso_8859-3", 28593}, {"iso_8859-3:1988", 28593},
    {"iso_8859-4", 28594}, {"iso_8859-4:1988", 28594}, {"iso_8859-5", 28595},
    {"iso_8859-5:1988", 28595}, {"iso_8859-6", 28596}, {"iso_8859-6:1987", 28596},
    {"iso_8859-7", 28597}, {"iso_8859-7:1987", 28597}, {"iso_8859-8", 28598},
    {"iso_8859-8:1988", 28598}, {"iso_8859-9", 28599}, {"iso_8859-9:1989", 28599}, {"johab", 1361},
    {"koi", 20866}, {"koi8", 20866}, {"koi8-r", 20866}, {"koi8-ru", 21866}, {"koi8-u", 21866},
    {"koi8r", 20866}, {"korean", 949}, {"ks_c_5601", 949}, {"ks_c_5601-1987", 949},
    {"ks_c_5601-1989", 949}, {"ks_c_5601_1987", 949}, {"ksc5601", 949}, {"ksc_5601", 949},
    {"l1", 28591}, {"l2", 28592}, {"l3", 28593}, {"l4", 28594}, {"l5", 28599}, {"l9", 28605},
    {"latin1", 28591}, {"latin2", 28592}, {"latin3", 28593}, {"latin4", 28594}, {"latin5", 28599},
    {"latin9", 28605}, {"logical", 28598}, {"mac", 10000}, {"macintosh", 10000}, {"ms_kanji", 932},
    {"norwegian", 20108}, {"ns_4551-1", 20108}, {"pc-multilingual-850+euro", 858},
    {"sen_850200_b", 20107}, {"shift-jis", 932}, {"shift_jis", 932}, {"sjis", 932},
    {"swedish", 20107}, {"tis-620", 874}, {"ucs-2", 1200}, {"unicode", 1200},
    {"unicode-1-1-utf-7", 65000}, {"unicode-1-1-utf-8", 65001}, {"unicode-2-0-utf-7", 65000},
    {"unicode-2-0-utf-8", 65001}, {"unicodefffe", 1201}, {"us", 20127}, {"us-ascii", 20127},
    {"utf-16", 1200}, {"utf-16be", 1201}, {"utf-16le", 1200}, {"utf-32", 12000},
    {"utf-32be", 12001}, {"utf-32le", 12000}, {"utf-7", 65000}, {"utf-8", 65001}, {"utf8", 65001},
    {"visual", 28598}, {"windows-1250", 1250}, {"windows-1251", 1251}, {"windows-1252", 1252},
    {"windows-1253", 1253}, {"windows-1254", 1254}, {"windows-1255", 1255}, {"windows-1256", 1256},
    {"windows-1257", 1257}, {"windows-1258", 1258}, {"windows-31j", 932}, {"windows-874", 874},
    {"x-ansi", 1252}, {"x-chinese-cns", 20000}, {"x-chinese-eten", 20002}, {"x-chinese_cns", 20000},
    {"x-chinese_eten", 20002}, {"x-cp1250", 1250}, {"x-cp1251", 1251}, {"x-cp20001", 20001},
    {"x-cp20003", 20003}, {"x-cp20004", 20004}, {"x-cp20005", 20005}, {"x-cp20261", 20261},
    {"x-cp20269", 20269}, {"x-cp20932", 20932}, {"x-cp20936", 20936}, {"x-cp20949", 20949},
    {"x-cp50227", 50227}, {"x-ebcdic-koreanextended", 20833}, {"x-euc", 51932}, {"x-euc-cn", 51936},
    {"x-euc-jp", 51932}, {"x-europa", 29001}, {"x-ia5", 20105}, {"x-ia5-german", 20106},
    {"x-ia5-norwegian", 20108}, {"x-ia5-swedish", 20107}, {"x-iscii-as", 57006},
    {"x-iscii-be", 57003}, {"x-iscii-de", 57002}, {"x-iscii-gu", 57010}, {"x-iscii-ka", 57008},
    {"x-iscii-ma", 57009}, {"x-iscii-or", 57007}, {"x-iscii-pa", 57011}, {"x-iscii-ta", 57004},
    {"x-iscii-te", 57005}, {"x-mac-arabic", 10004}, {"x-mac-ce", 10029},
    {"x-mac-chinesesimp", 10008}, {"x-mac-chinesetrad", 10002}, {"x-mac-croatian", 10082},
    {"x-mac-cyrillic", 10007}, {"x-mac-greek", 10006}, {"x-mac-hebrew", 10005},
    {"x-mac-icelandic", 10079}, {"x-mac-japanese", 10001}, {"x-mac-korean", 10003},
    {"x-mac-romanian", 10010}, {"x-mac-thai", 10021}, {"x-mac-turkish", 10081},
    {"x-mac-ukrainian", 10017}, {"x-ms-cp932", 932}, {"x-sjis", 932},
    {"x-unicode-1-1-utf-7", 65000}, {"x-unicode-1-1-utf-8", 65001}, {"x-unicode-2-0-utf-7", 65000},
    {"x-unicode-2-0-utf-8", 65001}, {"x-x-big5", 950},
};

// Names of this many UTF-16 units or more are refused before any lowering, which bounds the string
// built per call. The longest table name, "extended_unix_code_packed_format_for_japanese", has 45
// characters.
constexpr size_t kMaxNameUnits = 100;

}  // namespace

// Examples traced through the steps below: u"UTF-8" lowers to "utf-8", lower_bound lands on
// {"utf-8", 65001} and the equality test passes, giving 65001. u"utf-9" lands on "utf8", because
// '8' sorts after '-', so the equality test fails and the result is -1.
int32_t EncodingToCodePage(std::u16string_view name) {
  // Tested first, so an empty name gives 0, kept apart from the -1 of an unknown name.
  if (name.empty()) return 0;
  // Case-sensitive prefix test placed before the length check: "UTF-32BE" gives the marker at any
  // length, while "utf-32" or "Utf-32" fall through to the table and give 12000.
  if (name.substr(0, 6) == u"UTF-32") return kCodePageUtf32Marker;
  // A name that passes has at most 99 units; a name starting "UTF-32" never reaches this test.
  if (name.size() >= kMaxNameUnits) return -1;
  std::string lower;
  for (char16_t c : name) {
    // Any unit above 127 gives -1 at once, so the cast below only narrows 7-bit values and no
    // wider character can be truncated into one that matches.
    if (c > 127) return -1;  // every name in the table is ASCII
    // Only 'A' to 'Z' are shifted, by 32 ('A' 65 becomes 'a' 97). Digits, '-', '_', ':', '.', '$'
    // and spaces pass unchanged, matching the table's spellings.
    lower.push_back(static_cast<char>(c >= u'A' && c <= u'Z' ? c + 32 : c));
  }
  // The comparator answers "entry name sorts before n" (n.compare(name) > 0), so lower_bound
  // returns the first entry whose name is not less than lower. std::string::compare orders by
  // character value, the same order as the table: "437" first, then "_iso-2022-jp$sio", then the
  // lower-case names.
  auto it = std::lower_bound(std::begin(kAliases), std::end(kAliases), lower,
                             [](const Alias& a, const std::string& n) { return n.compare(a.name) > 0; });
  // lower_bound only gives a position. The equality test makes a name that falls between two
  // entries, or past the last one (such as "zzz", which reaches the end), give -1 rather than a
  // neighbour's code page.
  return it != std::end(kAliases) && lower == it->name ? it->codePage : -1;
}
