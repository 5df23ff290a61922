#pragma once
// The report record: a named SQL query with a display type, kept in the store bucket
// "reports" under the FNV-1a identifier of its name.
//
// Thread-safety: each call works on the caller's own record. reportTypes() is built once on
// first use (thread-safe) and read-only afterwards. The store operations are safe to call
// from many threads once the store has been opened.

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

  // The model store operations of the same name; errors come back unchanged.
  Error Insert();
  Error Update();
  Error Delete();

  valuecodec::Record Fields() override;
  std::unique_ptr<store::Model> NewEmpty() const override;

  friend bool operator==(const Report& a, const Report& b) {
    return a.Id == b.Id && a.Name == b.Name && a.Type == b.Type && a.Query == b.Query;
  }
};

// The report stored under id: no value and no error when there is none.
Result<std::optional<Report>> GetReportById(const std::string& id);
// Every stored report, ordered by the Unicode simple lower-case of the name (byte-wise).
Result<std::vector<Report>> GetAllReports();

// Icon class for a report type: "fa-table", "fa-line-chart", "fa-pie-chart" or "fa-question".
std::string reportTypeToClass(std::string_view repType);

// The valid report types, each mapped to true: "table", "progress", "ratio".
const std::map<std::string, bool>& reportTypes();

}  // namespace merovane
