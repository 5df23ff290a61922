#pragma once
// The report record: a named SQL query with a display type, kept in the store bucket
// "reports" under the FNV-1a identifier of its name.
//
// Thread-safety: each call works on the caller's own record. reportTypes() is built once on
// first use (thread-safe) and read-only afterwards. The store operations are as safe to call
// from many threads as the store's own (store/store.h).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "store/store.h"

namespace merovane {

struct Report : store::Model {
  std::string Id;
  std::string Name;
  std::string Type;
  std::string Query;

  Report() = default;
  Report(std::string id, std::string name, std::string type, std::string query)
      : Id(std::move(id)), Name(std::move(name)), Type(std::move(type)), Query(std::move(query)) {}

  // "'name' is empty" or "'type' is not valid", checked in that order.
  Error Validate() const override;
  // Sets Id to the FNV-1a 64 hash of Name in lower-case hex (no leading zeros) and returns it.
  std::string Identifier() override;
  // "reports".
  std::string Bucket() const override;

  bool IsTable() const { return Type == "table"; }
  bool IsProgress() const { return Type == "progress"; }
  bool IsRatio() const { return Type == "ratio"; }

  // The store operations of the same name on this record; errors come back unchanged.
  Error Insert(store::Store& s);
  Error Update(store::Store& s);
  Error Delete(store::Store& s);

  valuecodec::Record Fields() override;
  std::unique_ptr<store::Model> NewEmpty() const override;

  friend bool operator==(const Report& a, const Report& b) {
    return a.Id == b.Id && a.Name == b.Name && a.Type == b.Type && a.Query == b.Query;
  }
};

// The report stored under id in s: no value and no error when there is none.
Result<std::optional<Report>> GetReportById(const store::Store& s, const std::string& id);
// Every report stored in s, ordered by the Unicode simple lower-case of the name (byte-wise).
Result<std::vector<Report>> GetAllReports(const store::Store& s);

// Icon class for a report type: "fa-table", "fa-line-chart", "fa-pie-chart" or "fa-question".
std::string reportTypeToClass(std::string_view repType);

// The valid report types, each mapped to true: "table", "progress", "ratio".
const std::map<std::string, bool>& reportTypes();

}  // namespace merovane
