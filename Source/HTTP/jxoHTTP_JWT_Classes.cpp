/*
 * Turns claims into JSON text by way of a list of names and ready-made JSON values. GetJSONText
 * lets the header or payload fill the list with its standard members, then adds the custom
 * "name=value" lines, and finally joins everything into one object. Because both go through
 * AddMember, a custom claim replaces a standard one of the same name.
 */
#include "jxoHTTP_JWT_Classes.h"

#include <charconv>

#include "jxoBase_Helpers.h"
#include "jxoJSON.h"

namespace {

// A custom value typed as the token expects it, as JSON value text.
std::string CustomValueJSON(std::string_view aValue) {
  // Letter case counts: "True" becomes a string.
  if (aValue == "true" || aValue == "false") return std::string(aValue);
  int64_t n = 0;
  // The number must fill the whole text and fit 64 bits: "12a" and "9223372036854775808" both end
  // up as strings.
  auto [end, ec] = std::from_chars(aValue.data(), aValue.data() + aValue.size(), n);
  // Written from the parsed value, so "007" stays valid JSON.
  if (ec == std::errc() && end == aValue.data() + aValue.size() && !aValue.empty()) return std::to_string(n);
  return "\"" + jxoEscapeJSONString(aValue) + "\"";
}

}  // namespace

void TjxoHTTP_JWTBase_JSON::AddKeyValue(const std::string& aKey, const std::string& aValue) {
  // The line is split again at its first "=", so a value may contain "=" but a key may not: key
  // "a=b" with value "c" is read back as "a" and "b=c".
  FKeyValue.Add(aKey + "=" + aValue);
}

void TjxoHTTP_JWTBase_JSON::AddKeyValue(const std::string& aKey, bool aValue) {
  FKeyValue.Add(aKey + (aValue ? "=true" : "=false"));
}

void TjxoHTTP_JWTBase_JSON::AddMember(std::string_view aName, std::string aJSONValue) {
  for (auto& m : FMembers)
    if (m.first == aName) {
      // The member keeps its place in the text; only its value changes.
      m.second = std::move(aJSONValue);
      return;
    }
  FMembers.emplace_back(std::string(aName), std::move(aJSONValue));
}

void TjxoHTTP_JWTBase_JSON::AddStringMember(std::string_view aName, std::string_view aValue) {
  AddMember(aName, "\"" + jxoEscapeJSONString(aValue) + "\"");
}

void TjxoHTTP_JWTBase_JSON::AddKeyValueMember(const std::string& aLine) {
  size_t eq = aLine.find('=');
  std::string_view line(aLine);
  std::string_view name = line.substr(0, eq);
  // A line without "=" is all name and gets an empty string as its value.
  std::string_view value = eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1);
  AddMember(name, CustomValueJSON(value));
}

std::string TjxoHTTP_JWTBase_JSON::GetJSONText() {
  WriteJSONMembers();
  for (const std::string& line : FKeyValue) AddKeyValueMember(line);
  std::string out = "{";
  for (const auto& [name, value] : FMembers) {
    // Anything beyond the opening brace means a member has been written, so a comma is due.
    if (out.size() > 1) out += ',';
    jxoJSONAppendQuoted(out, name, false);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

JXO_ASSIGN_BEGIN(TjxoHTTP_JWTHeader)
alg = s->alg;
typ = s->typ;
kid = s->kid;
JXO_ASSIGN_END

void TjxoHTTP_JWTHeader::WriteJSONMembers() {
  // The base call empties the list; without it, members from the previous read would stay.
  TjxoHTTP_JWTBase_JSON::WriteJSONMembers();
  AddStringMember("alg", jxoJWTAlgorithmToString(alg));
  AddStringMember("typ", typ);
  if (!kid.empty()) AddStringMember("kid", kid);
}

JXO_ASSIGN_BEGIN(TjxoHTTP_JWTPayload)
aud = s->aud;
iss = s->iss;
sub = s->sub;
jti = s->jti;
exp = s->exp;
iat = s->iat;
nbf = s->nbf;
JXO_ASSIGN_END

void TjxoHTTP_JWTPayload::WriteJSONMembers() {
  TjxoHTTP_JWTBase_JSON::WriteJSONMembers();
  for (auto [name, value] : {std::pair{"iss", &iss}, {"sub", &sub}, {"aud", &aud}, {"jti", &jti}})
    if (!value->empty()) AddStringMember(name, *value);
  // Zero stands for "not set", so a payload with exp 0 carries no exp claim at all.
  for (auto [name, value] : {std::pair{"iat", iat}, {"exp", exp}, {"nbf", nbf}})
    if (value > 0) AddMember(name, std::to_string(value));
}
