#pragma once
// The JWT header and payload objects and their JSON text.
//
// JSONText is built anew on every read: the standard members in their fixed
// order, then the custom claims in the order added. String values are escaped
// with jxoEscapeJSONString, so the text is ASCII; claim names are escaped as
// JSON requires, so a name taken from outside input cannot add members.
//
// An object is used by one thread at a time (JSONText writes its scratch list).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jxoHTTP_JWT_Types.h"
#include "jxoPlatform_Component.h"
#include "jxoPlatform_StringList.h"

class TjxoHTTP_JWTBase_JSON : public jxo::plat::Persistent {
 public:
  TjxoHTTP_JWTBase_JSON() = default;
  TjxoHTTP_JWTBase_JSON(const TjxoHTTP_JWTBase_JSON&) = default;
  TjxoHTTP_JWTBase_JSON& operator=(const TjxoHTTP_JWTBase_JSON&) = default;

  // Appends "aKey=aValue"; on write "true"/"false" become booleans, a signed
  // 64-bit decimal integer a number, anything else a string.
  void AddKeyValue(const std::string& aKey, const std::string& aValue);
  void AddKeyValue(const std::string& aKey, bool aValue);
  void AddKeyValue(const std::string& aKey, const char* aValue) { AddKeyValue(aKey, std::string(aValue)); }
  void ClearKeyValues() { FKeyValue.Clear(); }
  const jxo::plat::StringList& KeyValues() const { return FKeyValue; }

  std::string JSONText() { return GetJSONText(); }

 protected:
  virtual std::string GetJSONText();
  // Clears the member list; the header and payload add their standard members.
  virtual void WriteJSONMembers() { FMembers.clear(); }
  // Sets a member to a JSON value text, in place when the name is present.
  void AddMember(std::string_view aName, std::string aJSONValue);
  void AddStringMember(std::string_view aName, std::string_view aValue);

 private:
  void AddKeyValueMember(const std::string& aLine);

  jxo::plat::StringList FKeyValue;
  std::vector<std::pair<std::string, std::string>> FMembers;
};

class TjxoHTTP_JWTHeader : public TjxoHTTP_JWTBase_JSON {
 public:
  // Copies alg, typ and kid (not the custom claims).
  void Assign(const jxo::plat::Persistent& Source) override;

  TjxoHTTP_JWT_Algorithm alg = jwtNone;
  std::string kid;
  std::string typ = "JWT";

 protected:
  void WriteJSONMembers() override;
};

// Times are seconds since 1970-01-01 UTC; 0 or less is not written.
class TjxoHTTP_JWTPayload : public TjxoHTTP_JWTBase_JSON {
 public:
  // Copies the seven claims (not the custom claims).
  void Assign(const jxo::plat::Persistent& Source) override;

  std::string aud, iss, sub, jti;
  int64_t exp = 0;
  int64_t iat = 0;
  int64_t nbf = 0;

 protected:
  void WriteJSONMembers() override;
};
