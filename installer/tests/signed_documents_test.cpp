/*
 * Checks how settings documents are signed and verified, down to the exact canonical text and the
 * RSA and Base64 forms. A document becomes canonical text, then an uppercase SHA-512 hex digest,
 * which is encrypted in blocks with a public key and stored as Base64 in "signature"; verification
 * decrypts it with the private key and compares digests. Full settings carry two signatures under
 * two key pairs, one inside "immutable" and one over the whole document. A second implementation
 * built on Crypto++ is run against the installer's functions in both directions, so that either
 * side can read what the other wrote.
 */
#include "JsonSettingsManager.h"
#include "RsaStrings.h"
#include "settings_test_support.h"

#include <crypto++/base64.h>
#include <crypto++/hex.h>
#include <crypto++/osrng.h>
#include <crypto++/rsa.h>
#include <crypto++/sha.h>

#include <gtest/gtest.h>

using Sorted = JsonSettingsManager::SortedDocument;
using Ordered = JsonSettingsManager::OrderedDocument;
using namespace settings_test;

namespace {

// The source pumps the whole text through the filters while it is constructed, so hex is complete
// when the statement ends. The last encoder argument asks for uppercase, which matters because
// digests are compared with their case. 64 hash bytes give 128 characters.
std::string Sha512Hex(const std::string& text) {
  std::string hex;
  CryptoPP::SHA512 hash;
  CryptoPP::StringSource(text, true,
                         new CryptoPP::HashFilter(hash, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex), true)));
  return hex;
}

// The documents already on machines were made with Crypto++: its OAEP blocks and Base64 are the
// reference that the installer's reading and writing must match.
namespace earlier {

// Splits the text into blocks of 86 bytes, the most that OAEP with SHA-1 leaves in a 128-byte RSA
// block (128 - 2 * 20 - 2), and joins the 128-byte results.
std::string Encrypt(const std::string& plain, const std::string& publicDer) {
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::RSA::PublicKey key;
  CryptoPP::StringSource source(publicDer, true);
  key.Load(source);
  CryptoPP::RSAES_OAEP_SHA_Encryptor encryptor(key);
  std::string out;
  size_t pos = 0;
  // The test comes after the body so that an empty text still gives one block. 86 bytes also give
  // one, 87 give two, and 300 give four, the last holding 42 bytes.
  do {
    const std::string block = plain.substr(pos, 86);
    std::string cipher(encryptor.CiphertextLength(block.size()), '\0');
    encryptor.Encrypt(rng, reinterpret_cast<const CryptoPP::byte*>(block.data()), block.size(),
                      reinterpret_cast<CryptoPP::byte*>(&cipher[0]));
    out += cipher;
    pos += 86;
  } while (pos < plain.size());
  return out;
}

// Expects whole blocks of 128 bytes, as both encrypting functions produce them.
std::string Decrypt(const std::string& cipher, const std::string& privateDer) {
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::RSA::PrivateKey key;
  CryptoPP::StringSource source(privateDer, true);
  key.Load(source);
  CryptoPP::RSAES_OAEP_SHA_Decryptor decryptor(key);
  std::string out;
  for (size_t pos = 0; pos < cipher.size(); pos += 128) {
    // The buffer has room for the longest text of a block; messageLength then says how much of it
    // is real, which is less for the last block.
    std::string plain(decryptor.MaxPlaintextLength(128), '\0');
    const CryptoPP::DecodingResult result = decryptor.Decrypt(
        rng, reinterpret_cast<const CryptoPP::byte*>(cipher.data() + pos), 128, reinterpret_cast<CryptoPP::byte*>(&plain[0]));
    // Returns a marker instead of throwing, so a bad block shows up as a plain mismatch in the
    // comparison.
    if (!result.isValidCoding) return "(invalid)";
    out.append(plain, 0, result.messageLength);
  }
  return out;
}

// The false argument turns line breaks off: a signature is one unbroken line.
std::string Base64(const std::string& bytes) {
  std::string out;
  CryptoPP::StringSource(bytes, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false));
  return out;
}

std::string FromBase64(const std::string& text) {
  std::string out;
  CryptoPP::StringSource(text, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(out)));
  return out;
}

// A document's signature as the earlier build wrote it.
std::string Signature(const std::string& canonical, const std::string& publicDer) {
  // The 128-character digest takes two blocks (86 + 42), so 256 bytes, which become 344 Base64
  // characters.
  return Base64(Encrypt(Sha512Hex(canonical), publicDer));
}

}  // namespace earlier

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Every rule of the canonical text, through both document kinds.
TEST(CanonicalText, TableOfDocuments) {
  struct Case {
    const char* json;
    // Names and strings stand without quotes or escapes, members are sorted by bytes, and null as
    // a member's value is left empty. Arrays drop nulls, empty strings and nested arrays, so
    // ["",1,null,[2],2] gives [1,2]; an array with nothing left is written as a lone "]". Objects
    // inside arrays stay, even empty ones.
    const char* canonical;
  };
  // Integers are cut to 32 signed bits: 4294967297 gives 1 and 2147483648 gives -2147483648.
  // Floats go through single precision and get six decimals, so 16777217.0 gives 16777216.000000,
  // and 2.0 differs from 2. Signatures already on machines depend on these forms.
  const Case cases[] = {
      {R"({"b":[1,"x",{"k":true},[],null],"a":{"z":1.5,"y":""},"e":[]})", "{a:{y:,z:1.500000},b:[1,x,{k:true}],e:]}"},
      {R"({})", "{}"},
      {R"({"o":{}})", "{o:{}}"},
      {R"({"n":[]})", "{n:]}"},
      {R"({"n":[null,"",[]]})", "{n:]}"},
      {R"({"n":["",1,null,[2],2]})", "{n:[1,2]}"},
      {R"({"a":[{"b":[]},{}]})", "{a:[{b:]},{}]}"},
      {R"({"s":"","z":null})", "{s:,z:}"},
      {R"({"a":4294967296,"b":2147483648,"c":-2147483649,"d":18446744073709551615,"e":4294967297,"f":-7})",
       "{a:0,b:-2147483648,c:2147483647,d:-1,e:1,f:-7}"},
      {R"({"a":0.1,"b":16777217.0,"c":-0.0,"d":1.5,"e":1e10,"f":2.0})",
       "{a:0.100000,b:16777216.000000,c:-0.000000,d:1.500000,e:10000000000.000000,f:2.000000}"},
      {R"({"t":true,"f":false,"s":"true"})", "{f:false,s:true,t:true}"},
      {R"({"b":4,"ab":3,"a":1,"B":2})", "{B:2,a:1,ab:3,b:4}"},
      {R"({"k:,{}\"":"v\"{},:"})", "{k:,{}\":v\"{},:}"},
      {R"({"u":"\u00e9\n\\\t"})", "{u:\xc3\xa9\n\\\t}"},
      {R"({"\u00e9":1,"z":2})", "{z:2,\xc3\xa9:1}"},
      {R"({"inner":{"signature":"x"}})", "{inner:{signature:x}}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonSettingsManager::CanonicalText(Sorted::parse(c.json)), c.canonical) << c.json;
    // This document kind keeps the members in the order they were written, so the sorting has to
    // come from CanonicalText itself.
    EXPECT_EQ(JsonSettingsManager::CanonicalText(Ordered::parse(c.json)), c.canonical) << c.json;
  }
  // A null document counts as an empty object, but an array at the top level throws.
  EXPECT_EQ(JsonSettingsManager::CanonicalText(Sorted()), "{}");
  EXPECT_THROW(JsonSettingsManager::CanonicalText(Sorted::parse("[1]")), nlohmann::json::type_error);

  const std::string digest = JsonSettingsManager::ComputeDigest(Sorted::parse(cases[0].json));
  EXPECT_EQ(digest, Sha512Hex(cases[0].canonical));
  EXPECT_EQ(digest.size(), 128u);
  EXPECT_EQ(digest.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST(RsaStrings, BlocksAndBase64) {
  const std::string digest(128, 'A');
  const std::string cipher = RsaEncryptString(digest, DocumentPublic());
  // 128 characters need two blocks, 86 and 42, of 128 bytes each.
  EXPECT_EQ(cipher.size(), 256u);
  const std::string text = Base64Encode(cipher);
  // 256 bytes are 85 groups of three and one byte over: 86 groups of four characters, the last
  // padded with "==".
  EXPECT_EQ(text.size(), 344u);
  EXPECT_EQ(text.substr(342), "==");
  EXPECT_EQ(RsaDecryptString(Base64Decode(text), DocumentPrivate()), digest);
  EXPECT_NE(RsaEncryptString(digest, DocumentPublic()), cipher);  // OAEP is randomised

  // An empty text still encrypts to a full block and comes back empty, while an empty ciphertext
  // is an error.
  const std::string empty = RsaEncryptString("", DocumentPublic());
  EXPECT_EQ(empty.size(), 128u);
  EXPECT_EQ(RsaDecryptString(empty, DocumentPrivate()), "");
  EXPECT_THROW(RsaDecryptString("", DocumentPrivate()), std::runtime_error);
  // 200 bytes are not a whole number of 128-byte blocks.
  EXPECT_THROW(RsaDecryptString(cipher.substr(0, 200), DocumentPrivate()), std::runtime_error);
  EXPECT_THROW(RsaDecryptString(cipher, OtherPrivate()), std::runtime_error);
  EXPECT_THROW(RsaEncryptString("x", "not a key"), std::runtime_error);
  EXPECT_THROW(RsaDecryptString(cipher, "not a key"), std::runtime_error);

  EXPECT_EQ(Base64Encode("Hello"), "SGVsbG8=");
  // Characters outside the alphabet are skipped rather than refused, so line breaks and stray
  // signs do not matter.
  EXPECT_EQ(Base64Decode("SGVs\r\nbG8=\n "), "Hello");
  EXPECT_EQ(Base64Decode("SG*Vs bG8"), "Hello");
}

TEST(Signature, SignThenVerifyWhateverTheMemberOrder) {
  Ordered document = Ordered::parse(R"({"signature":"old","z":{"b":1,"a":[1,2]},"a":"text","n":null})");
  JsonSettingsManager manager;
  ASSERT_TRUE(manager.Sign(document, DocumentPublic()));
  // The old signature stood first. It is removed and the new one added at the end, and the other
  // members keep their order.
  EXPECT_EQ(document.items().begin().key(), "z");
  EXPECT_EQ((--document.end()).key(), "signature");
  EXPECT_EQ(document["signature"].get<std::string>().size(), 344u);

  // The sorted reading of the saved text is a re-ordered copy of the same content.
  EXPECT_TRUE(manager.VerifySignature(Sorted::parse(document.dump()), DocumentPrivate()));
  EXPECT_TRUE(manager.Errors().empty());

  // Signing again gives another text; both verify.
  Ordered again = document;
  ASSERT_TRUE(manager.Sign(again, DocumentPublic()));
  EXPECT_NE(again["signature"], document["signature"]);
  EXPECT_TRUE(manager.VerifySignature(Sorted::parse(again.dump()), DocumentPrivate()));

  // A document holding only its signature is signed over "{}"; null is an empty object.
  Sorted only = Sorted::parse(R"({"signature":"x"})");
  ASSERT_TRUE(manager.Sign(only, DocumentPublic()));
  // Decrypting the signature shows which digest was signed, which a comparison of signatures could
  // not, since each encryption differs.
  EXPECT_EQ(RsaDecryptString(Base64Decode(only["signature"].get<std::string>()), DocumentPrivate()), Sha512Hex("{}"));
  Sorted null;
  ASSERT_TRUE(manager.Sign(null, DocumentPublic()));
  // Signing turns the null into an object that holds just its signature.
  EXPECT_EQ(null.size(), 1u);
  EXPECT_TRUE(manager.VerifySignature(null, DocumentPrivate()));

  Sorted array = Sorted::parse("[1]");
  EXPECT_THROW(manager.Sign(array, DocumentPublic()), nlohmann::json::type_error);
  // Unlike Sign, which throws for an array, verification answers false.
  EXPECT_FALSE(manager.VerifySignature(array, DocumentPrivate()));
}

TEST(Signature, AnyChangeFails) {
  Sorted signedDocument = Sorted::parse(R"({"a":{"b":[1,"x"],"c":true},"d":"text","e":2.5})");
  JsonSettingsManager signer;
  ASSERT_TRUE(signer.Sign(signedDocument, DocumentPublic()));
  // Taken from the unsigned text: "signature" is left out of the digest, so this is the value that
  // was signed above.
  const std::string digest = JsonSettingsManager::ComputeDigest(Sorted::parse(R"({"a":{"b":[1,"x"],"c":true},"d":"text","e":2.5})"));

  struct Case {
    const char* what;
    std::function<void(Sorted&)> change;
    // A mismatch, a missing signature and one that is not a string fail without an entry. One
    // entry appears when the signature cannot be decrypted: 200 Base64 characters give 150 bytes,
    // no whole number of blocks.
    size_t errorEntries;
  };
  const Case cases[] = {
      {"value in an array", [](Sorted& d) { d["a"]["b"][0] = 2; }, 0},
      {"string", [](Sorted& d) { d["d"] = "Text"; }, 0},
      {"boolean", [](Sorted& d) { d["a"]["c"] = false; }, 0},
      {"float", [](Sorted& d) { d["e"] = 2.6; }, 0},
      {"member added", [](Sorted& d) { d["f"] = 1; }, 0},
      {"member removed", [](Sorted& d) { d.erase("d"); }, 0},
      {"digest case",
       [&](Sorted& d) { d["signature"] = Base64Encode(RsaEncryptString(Lower(digest), DocumentPublic())); }, 0},
      {"missing signature", [](Sorted& d) { d.erase("signature"); }, 0},
      {"signature not a string", [](Sorted& d) { d["signature"] = 1; }, 0},
      {"truncated signature",
       [](Sorted& d) { d["signature"] = d["signature"].get<std::string>().substr(0, 200); }, 1},
      {"altered signature bytes",
       [](Sorted& d) {
         std::string bytes = Base64Decode(d["signature"].get<std::string>());
         // Flipping a single bit spoils the padding of the first block, so decryption itself fails
         // and no digest is compared.
         bytes[10] ^= 0x01;
         d["signature"] = Base64Encode(bytes);
       },
       1},
  };
  for (const Case& c : cases) {
    Sorted changed = signedDocument;
    c.change(changed);
    JsonSettingsManager manager;
    EXPECT_FALSE(manager.VerifySignature(changed, DocumentPrivate())) << c.what;
    EXPECT_EQ(manager.Errors().size(), c.errorEntries) << c.what;
  }
  JsonSettingsManager manager;
  EXPECT_TRUE(manager.VerifySignature(signedDocument, DocumentPrivate()));
  // With the wrong private key the failure also comes from decryption, hence the one entry.
  EXPECT_FALSE(manager.VerifySignature(signedDocument, OtherPrivate()));
  EXPECT_EQ(manager.Errors().size(), 1u);
}

// A failed encryption leaves no "signature"; the writer is told so it does not save the file as signed.
TEST(Signature, FailedSigningIsReported) {
  Ordered document = Ordered::parse(R"({"a":1,"signature":"stale"})");
  JsonSettingsManager manager;
  EXPECT_FALSE(manager.Sign(document, "not a key"));
  // The stale signature is gone as well, so the document cannot pass for signed with its old text.
  EXPECT_FALSE(document.contains("signature"));
  ASSERT_EQ(manager.Errors().size(), 1u);
}

TEST(SettingsSignature, BothLevels) {
  const char* text = R"({"applicationSettings":{"immutable":{"configId":"C1","version":"1.0","signature":"stale"},
                         "mutable":{"appTrack":1}},"installerSettings":{"x":1}})";
  Ordered document = Ordered::parse(text);
  JsonSettingsManager signer;
  // The key for "immutable" comes first and the document key second; VerifySettings takes the
  // private halves in the same order.
  ASSERT_TRUE(signer.SignSettings(document, ImmutablePublic(), DocumentPublic()));
  EXPECT_EQ(document.items().begin().key(), "applicationSettings");
  EXPECT_EQ((--document["applicationSettings"]["immutable"].end()).key(), "signature");
  EXPECT_NE(document["applicationSettings"]["immutable"]["signature"], "stale");
  const Sorted signedDocument = Sorted::parse(document.dump());

  Sorted otherInner = signedDocument;
  {
    // A genuine signature by the right key, but over other content. The whole-document digest
    // leaves the inner signature out, so only the inner check can refuse this swap.
    Sorted other = Sorted::parse(R"({"configId":"C2"})");
    ASSERT_TRUE(signer.Sign(other, ImmutablePublic()));
    otherInner["applicationSettings"]["immutable"]["signature"] = other["signature"];
  }
  Sorted innerByDocumentKey = signedDocument;
  {
    Sorted inner = signedDocument["applicationSettings"]["immutable"];
    // The content is right and the key is wrong; the inner check must not accept the document key
    // in place of its own.
    ASSERT_TRUE(signer.Sign(inner, DocumentPublic()));
    innerByDocumentKey["applicationSettings"]["immutable"] = inner;
  }
  struct Case {
    const char* what;
    Sorted document;
    bool valid;
  };
  // Works on a copy, so each case starts from the same signed document.
  auto changed = [&](std::function<void(Sorted&)> f) {
    Sorted d = signedDocument;
    f(d);
    return d;
  };
  // Without its signature "immutable" is still accepted, because the outer signature covers its
  // values. An inner signature that is present has to be a string and has to match.
  const Case cases[] = {
      {"as signed", signedDocument, true},
      {"inner signature removed", changed([](Sorted& d) { d["applicationSettings"]["immutable"].erase("signature"); }),
       true},
      {"inner signature of other content", otherInner, false},
      {"inner signed with the document key", innerByDocumentKey, false},
      {"inner signature not a string",
       changed([](Sorted& d) { d["applicationSettings"]["immutable"]["signature"] = 5; }), false},
      {"immutable value changed",
       changed([](Sorted& d) { d["applicationSettings"]["immutable"]["configId"] = "C3"; }), false},
      {"mutable value changed", changed([](Sorted& d) { d["applicationSettings"]["mutable"]["appTrack"] = 0; }),
       false},
      {"installer value changed", changed([](Sorted& d) { d["installerSettings"]["x"] = 2; }), false},
      {"outer signature missing", changed([](Sorted& d) { d.erase("signature"); }), false},
  };
  for (const Case& c : cases) {
    JsonSettingsManager manager;
    EXPECT_EQ(manager.VerifySettings(c.document, ImmutablePrivate(), DocumentPrivate()), c.valid) << c.what;
  }

  // Without "applicationSettings" or "immutable" only the whole-document signature counts.
  for (const char* plain : {R"({"installerSettings":{"x":1}})", R"({"applicationSettings":{"mutable":{}}})"}) {
    Ordered d = Ordered::parse(plain);
    ASSERT_TRUE(signer.SignSettings(d, ImmutablePublic(), DocumentPublic()));
    JsonSettingsManager manager;
    EXPECT_TRUE(manager.VerifySettings(Sorted::parse(d.dump()), ImmutablePrivate(), DocumentPrivate())) << plain;
  }
}

// Signatures, the location cache's blocks and Base64 texts written by the earlier build read the
// same now, and what is written now reads the same with the earlier implementation.
TEST(EarlierDocuments, ReadAndWrittenAlike) {
  const char* text = R"({"applicationSettings":{"immutable":{"configId":"C1","version":"1.0"},"mutable":{"appTrack":1}},
                         "installerSettings":{"x":1,"name":"Stra\u00dfe"}})";
  Sorted document = Sorted::parse(text);
  // The digest is taken from a fresh parse of the text, so it does not depend on what has been
  // added to the document so far.
  document["applicationSettings"]["immutable"]["signature"] =
      earlier::Signature(JsonSettingsManager::CanonicalText(Sorted::parse(text)["applicationSettings"]["immutable"]),
                         ImmutablePublic());
  // Signed over the text without the inner signature, although the document already holds one;
  // verification passes only if it leaves that member out too.
  document["signature"] = earlier::Signature(JsonSettingsManager::CanonicalText(Sorted::parse(text)), DocumentPublic());
  JsonSettingsManager manager;
  EXPECT_TRUE(manager.VerifySettings(document, ImmutablePrivate(), DocumentPrivate()));
  EXPECT_TRUE(manager.Errors().empty());

  Ordered now = Ordered::parse(text);
  ASSERT_TRUE(manager.SignSettings(now, ImmutablePublic(), DocumentPublic()));
  // The signature texts differ from run to run, so the digests inside them are compared.
  EXPECT_EQ(earlier::Decrypt(earlier::FromBase64(now["signature"]), DocumentPrivate()),
            Sha512Hex(JsonSettingsManager::CanonicalText(Sorted::parse(text))));
  EXPECT_EQ(earlier::Decrypt(earlier::FromBase64(now["applicationSettings"]["immutable"]["signature"]), ImmutablePrivate()),
            Sha512Hex(JsonSettingsManager::CanonicalText(Sorted::parse(text)["applicationSettings"]["immutable"])));

  // Texts of one, several and a part of a block, as the location cache holds its answer.
  for (size_t size : {size_t{0}, size_t{1}, size_t{86}, size_t{87}, size_t{300}}) {
    // The sizes sit on the edges of the 86-byte block: an empty text, one byte, a full block, one
    // byte more, and several blocks with a partial last one.
    SCOPED_TRACE(size);
    std::string plain(size, '\0');
    // The values wrap at 256 and include zero: i = 73 gives 512, stored as 0. A function that
    // stops at a null byte would fail from size 86 on.
    for (size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 7 + 1);
    EXPECT_EQ(RsaDecryptString(earlier::Encrypt(plain, DocumentPublic()), DocumentPrivate()), plain);
    EXPECT_EQ(earlier::Decrypt(RsaEncryptString(plain, DocumentPublic()), DocumentPrivate()), plain);
    EXPECT_EQ(Base64Encode(plain), earlier::Base64(plain));
  }
  for (const char* encoded : {"", "=", "Q", "QQ", "QQ=", "QUI", "QUJD", "QU JD\r\n", "Q=UJD", "QUJD====", "*Q-U_J.D!",
                              "\xc3\xa4QUJD\xff", "QUJDRA", "QUJDRA=="}) {
    SCOPED_TRACE(encoded);
    // No result is spelled out for padding that is missing, doubled or in the middle, or for
    // foreign and non-ASCII bytes; both decoders just have to agree.
    EXPECT_EQ(Base64Decode(encoded), earlier::FromBase64(encoded));
  }
}
