// Addresses as the run and the rest of the program see them: the URL that
// is sent for an address written in a text, the public address of a stored
// key, and whether an address is on the public download domain.
//
// Texts are GB18030 bytes.
#pragma once

#include <string>

namespace pelorin {

// An address of a text (GB18030) as a URL to send: the text in UTF-8 with
// every byte of 0x80 or more, every control byte and the blank
// percent-escaped; existing escapes are kept.
std::string AddressToUrl(const std::string& address);

// "http://" + domain + "/" + the key percent-decoded (UTF-8 escapes recoded
// to the text's code page).
std::string PublicAddress(const std::string& domain, const std::string& key);

// True when address is on the public download domain (http or https,
// host[:port] equal to domain ignoring ASCII case, followed by "/" or the
// end). A domain may go on with a path ("host:9000/bucket", where one host
// serves many buckets by path): the address's path must then be that path or
// lie under it ("/bucket" or "/bucket/..."; case counts in a path).
bool IsOnDomain(const std::string& address, const std::string& domain);

}  // namespace pelorin
