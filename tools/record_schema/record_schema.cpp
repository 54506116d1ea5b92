// Writes the records of one schema file as C++: the structs (<name>.records.h) and their
// declarations for base/record (<name>.declarations.h). A record's fields are listed once, in the
// schema; the struct, its text form, value form, strict reader and row mapping all follow.
//
//   halvesta-record-schema SCHEMA.json RECORDS.h DECLARATIONS.h SHOWN_PATH
//
// The schema is an object: "namespace" (the C++ namespace of the records) and "items", in order,
// each a record or an alias:
//   {"record": "Budget", "doc": "...", "equality": true, "members": ["void validate() const;"],
//    "name": "declared name", "unknown": "refuse" | "skip", "arrays": "fewer" | "refused",
//    "note": "...", "order": ["member", ...], "declaration": true,
//    "fields": [{"name": "maxModelTurns", "type": "std::uint32_t", "default": "0", "doc": "...",
//                "key": "json key", "rules": ["WhenSet", ...], "column": "row column",
//                "reader": "function", "declared": true}]}
//   {"alias": "ModelOutcome", "type": "std::variant<...>", "doc": "..."}
// "doc" and "note" are a line or a list of lines. An arithmetic member without "default" starts
// at zero (false for bool); "default": "" leaves it without one. "order" gives the declared order
// of the members where it differs from the struct's. Any other key is refused, so that a misspelt
// rule fails the build instead of changing a record's form.
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

// Does not return, so callers can use the value they have just checked. The exception is caught in
// main, which prints it and exits with 1; `where` is the place in the schema, such as "SHOWN_PATH
// item 3 field 2".
[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw std::runtime_error(where + ": " + what);
}

// Also establishes that the value is an object, which the lookups in text, flag and lines rely on;
// read_field and write_record therefore call it first. Keys are compared exactly, including case.
void only_keys(const Json& object, const std::string& where, std::initializer_list<const char*> keys) {
  if (!object.is_object()) fail(where, "expected an object");
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool known = false;
    for (const char* k : keys) known = known || it.key() == k;
    if (!known) fail(where, "unknown key \"" + it.key() + "\"");
  }
}

// An absent key gives `otherwise`, but a present key of another type, null included, is refused.
// The contains test must come first, because operator[] on a const Json has no defined result for
// a missing key.
std::string text(const Json& object, const char* key, const std::string& where, const std::string& otherwise = {}) {
  if (!object.contains(key)) return otherwise;
  if (!object[key].is_string()) fail(where, std::string("\"") + key + "\" must be a string");
  return object[key].get<std::string>();
}

bool flag(const Json& object, const char* key, const std::string& where, bool otherwise) {
  if (!object.contains(key)) return otherwise;
  if (!object[key].is_boolean()) fail(where, std::string("\"") + key + "\" must be true or false");
  return object[key].get<bool>();
}

// A single string becomes a list of one and an absent key an empty list, so callers can loop
// without telling the cases apart.
std::vector<std::string> lines(const Json& object, const char* key, const std::string& where) {
  std::vector<std::string> out;
  if (!object.contains(key)) return out;
  const Json& v = object[key];
  if (v.is_string()) return {v.get<std::string>()};
  if (!v.is_array()) fail(where, std::string("\"") + key + "\" must be a string or a list of strings");
  for (const Json& line : v) {
    if (!line.is_string()) fail(where, std::string("\"") + key + "\" must hold strings");
    out.push_back(line.get<std::string>());
  }
  return out;
}

void comment(std::ostream& out, const std::vector<std::string>& text, const char* indent) {
  // An empty line becomes a bare "//", so the generated header has no trailing space.
  for (const std::string& line : text) out << indent << (line.empty() ? "//" : "// " + line) << '\n';
}

// Types are matched by their exact spelling. An empty result means no initializer, so a
// std::string or another class type is left to its own default constructor.
std::string zero_of(const std::string& type) {
  static const std::set<std::string> numbers = {
      "int", "unsigned", "long", "double", "float", "std::size_t", "std::int8_t", "std::uint8_t", "std::int16_t",
      "std::uint16_t", "std::int32_t", "std::uint32_t", "std::int64_t", "std::uint64_t"};
  if (type == "bool") return "false";
  if (numbers.count(type)) return "0";
  return {};
}

// One entry of "fields" after checking. An empty `initial`, `column` or `reader` means that the
// matching piece of output is left out.
struct Field {
  std::string name, type, initial, key, column, reader;
  std::vector<std::string> doc, rules;
  bool declared = true;
};

Field read_field(const Json& f, const std::string& where) {
  only_keys(f, where, {"name", "type", "default", "doc", "key", "rules", "column", "reader", "declared"});
  Field out;
  out.name = text(f, "name", where);
  out.type = text(f, "type", where);
  if (out.name.empty() || out.type.empty()) fail(where, "a field needs a \"name\" and a \"type\"");
  // The test is for presence rather than emptiness, because "default": "" has to stay empty. A
  // std::uint32_t without the key gets "0", while one with "" gets no initializer.
  out.initial = f.contains("default") ? text(f, "default", where) : zero_of(out.type);
  out.doc = lines(f, "doc", where);
  out.key = text(f, "key", where, out.name);
  out.column = text(f, "column", where);
  out.reader = text(f, "reader", where);
  // A field with "declared": false still becomes a member of the struct but is left out of the
  // declaration.
  out.declared = flag(f, "declared", where, true);
  // These names are pasted after ::halvesta::record:: in the declaration, so a new rule has to
  // exist there as well as in this set.
  static const std::set<std::string> known = {"Defaulted", "WhenSet", "MayEnd", "Raw", "NullDefaulted", "Unstored"};
  for (const std::string& rule : lines(f, "rules", where)) {
    if (!known.count(rule)) fail(where, "unknown rule \"" + rule + "\"");
    out.rules.push_back(rule);
  }
  return out;
}

// Reads and checks all the fields first, then writes the struct, then the declaration. A failure
// can come after the struct is already in `records`; that does no harm, because main writes the
// streams to disk only when every item has passed.
void write_record(const Json& item, const std::string& where, std::ostream& records, std::ostream& declarations) {
  only_keys(item, where, {"record", "doc", "equality", "members", "name", "unknown", "arrays", "note", "order",
                          "declaration", "fields"});
  const std::string type = text(item, "record", where);
  if (!item.contains("fields") || !item["fields"].is_array()) fail(where, "a record needs \"fields\"");
  std::vector<Field> fields;
  for (std::size_t i = 0; i < item["fields"].size(); ++i)
    fields.push_back(read_field(item["fields"][i], where + " field " + std::to_string(i + 1)));

  comment(records, lines(item, "doc", where), "");
  records << "struct " << type << " {\n";
  for (const Field& f : fields) {
    comment(records, f.doc, "  ");
    records << "  " << f.type << ' ' << f.name;
    // A default that opens with a brace is appended directly as a brace initializer, so "{1, 2}"
    // gives `name{1, 2};`, while "0" gives `name = 0;`.
    if (!f.initial.empty()) records << (f.initial.front() == '{' ? "" : " = ") << f.initial;
    records << ";\n";
  }
  if (flag(item, "equality", where, false)) records << "  bool operator==(const " << type << "&) const = default;\n";
  for (const std::string& line : lines(item, "members", where)) records << "  " << line << '\n';
  records << "};\n\n";

  // With "declaration": false the struct stands alone; the keys read below serve only the
  // declaration.
  if (!flag(item, "declaration", where, true)) return;
  // Points into `fields`, which must not grow or move from here on.
  std::vector<const Field*> order;
  if (item.contains("order")) {
    for (const std::string& name : lines(item, "order", where)) {
      const Field* found = nullptr;
      for (const Field& f : fields)
        if (f.name == name) found = &f;
      if (!found || !found->declared) fail(where, "\"order\" names no declared field \"" + name + "\"");
      // Refusing repeats is what makes the count below sufficient: with declared fields a and b,
      // an order of a, a would also have length 2.
      for (const Field* seen : order)
        if (seen == found) fail(where, "\"order\" names \"" + name + "\" twice");
      order.push_back(found);
    }
    // Every name in `order` is now a different declared field, so equal counts mean that none is
    // missing.
    std::size_t declared = 0;
    for (const Field& f : fields) declared += f.declared;
    if (order.size() != declared) fail(where, "\"order\" must name every declared field");
  } else {
    for (const Field& f : fields)
      if (f.declared) order.push_back(&f);
  }
  // Checked against both spellings here, so the choice further down can treat whatever is not
  // "skip" as a refusal.
  const std::string unknown = text(item, "unknown", where, "refuse");
  if (unknown != "refuse" && unknown != "skip") fail(where, "\"unknown\" is \"refuse\" or \"skip\"");
  const std::string arrays = text(item, "arrays", where, "fewer");
  if (arrays != "fewer" && arrays != "refused") fail(where, "\"arrays\" is \"fewer\" or \"refused\"");

  comment(declarations, lines(item, "note", where), "");
  // Each record gets an overload of the same function name, chosen by the pointer's type. The
  // parameter is unnamed, so the pointer's value is never read.
  declarations << "constexpr auto declaration(const " << type << "*) {\n"
               << "  using C = " << type << ";\n"
               << "  return ::halvesta::record::declare<C>(\n"
               << "      \"" << text(item, "name", where, type) << "\", ::halvesta::record::UnknownKeys::"
               << (unknown == "skip" ? "Skip" : "Refuse");
  // A field maxModelTurns with the rules WhenSet and Raw ends as field("maxModelTurns",
  // &C::maxModelTurns, WhenSet | Raw), each name qualified. Without rules the third argument is
  // absent.
  for (const Field* f : order) {
    declarations << ",\n      ::halvesta::record::field(\"" << f->key << "\", &C::" << f->name;
    for (std::size_t i = 0; i < f->rules.size(); ++i)
      declarations << (i ? " | " : ", ") << "::halvesta::record::" << f->rules[i];
    declarations << ')';
    if (!f->column.empty()) declarations << ".in_column(\"" << f->column << "\")";
    // Unlike the column, the reader is written without quotes: it is a C++ expression that must be
    // visible where the declarations are compiled.
    if (!f->reader.empty()) declarations << ".read_by(" << f->reader << ')';
  }
  // The first parenthesis closes declare<C>(, so objects_only() applies to its result and not to
  // the last field.
  declarations << ')' << (arrays == "refused" ? ".objects_only()" : "") << ";\n}\n\n";
}

// An alias goes into the records header alone and gets no declaration of its own.
void write_alias(const Json& item, const std::string& where, std::ostream& records) {
  only_keys(item, where, {"alias", "type", "doc"});
  comment(records, lines(item, "doc", where), "");
  records << "using " << text(item, "alias", where) << " = " << text(item, "type", where) << ";\n\n";
}

// Closing before the test brings the last flush into it. A failed open also leaves the stream in a
// failed state, so this one check covers opening, writing and closing.
void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

// Exits with 2 for a wrong argument count, 1 for any failure while reading, checking or writing,
// and 0 once both headers are written.
int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: halvesta-record-schema SCHEMA.json RECORDS.h DECLARATIONS.h SHOWN_PATH\n";
    return 2;
  }
  // Used in the banner and in complaints about the schema, while the file itself is opened through
  // argv[1]; the generated text thus does not depend on how the build reaches the schema.
  const std::string shown = argv[4];
  try {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
    const Json schema = Json::parse(in);
    only_keys(schema, shown, {"namespace", "items"});
    const std::string ns = text(schema, "namespace", shown);
    if (ns.empty() || !schema.contains("items") || !schema["items"].is_array())
      fail(shown, "a schema needs a \"namespace\" and \"items\"");

    const std::string banner = "// Written by the build from " + shown + "; edit that file, not this one.\n";
    // Both headers are built in memory, so an error in the schema leaves the earlier output files
    // untouched.
    std::ostringstream records, declarations;
    records << "#pragma once\n" << banner << "\nnamespace " << ns << " {\n\n";
    declarations << "#pragma once\n" << banner << "\nnamespace " << ns << " {\n\n";
    // Items are written in schema order, and C++ needs a name declared before use, so an alias or
    // record must precede the records that hold it by value. Numbers in messages start at 1.
    for (std::size_t i = 0; i < schema["items"].size(); ++i) {
      const Json& item = schema["items"][i];
      const std::string where = shown + " item " + std::to_string(i + 1);
      // An item with both "record" and "alias" comes here and is refused by write_record, where
      // "alias" is an unknown key.
      if (item.is_object() && item.contains("record")) write_record(item, where, records, declarations);
      else if (item.is_object() && item.contains("alias")) write_alias(item, where, records);
      else fail(where, "expected a \"record\" or an \"alias\"");
    }
    records << "}  // namespace " << ns << '\n';
    declarations << "}  // namespace " << ns << '\n';
    write_file(argv[2], records.str());
    write_file(argv[3], declarations.str());
  } catch (const std::exception& e) {
    // The JSON library's parse errors derive from std::exception too, so malformed input ends here
    // like a failed check.
    std::cerr << "halvesta-record-schema: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
