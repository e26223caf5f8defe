/*
 * Turns one logger reading into text ready to be saved, and suggests a name for it. The requested
 * format picks one of two renderers; each prints device facts first, then the rows in their stored
 * order, as a separator-delimited table. Everything is built in memory and handed back, so saving
 * is up to the caller. Logger times are printed as read, with no zone or drift applied.
 */
#include "logger/reading_export.h"

#include "core/helpers.h"

namespace nvs::rc5 {

namespace {

// Gives the appending formatter a returned string, so a value can sit inside a concatenation.
std::string temperature(double value) {
  std::string out;
  analysis::format_export_number(out, value);
  return out;
}

// The naive seconds are wrapped as a UTC instant only so that the UTC formatter prints them
// unshifted; adding a zone here would alter the raw clock.
std::string row_time(NaiveDateTime t, std::string_view pattern) {
  return format_utc_pattern(UtcInstant{t.seconds, 0}, pattern);
}

}  // namespace

std::string build_rc5_csv(const Rc5Reading& reading) {
  const DevInfo& d = reading.memory.devinfo;
  std::string clock = "inconnue";
  if (d.device_clock) {
    clock = format_naive_datetime(*d.device_clock);
    // Index 10 falls right after a ten-character date such as 2024-05-01, so a space parts date
    // and time.
    clock[10] = ' ';
  }
  // The UTF-8 byte order mark has to be the very first bytes of the output.
  std::string out = "\xEF\xBB\xBF";
  // A header line is one cell: the port name or the device number cannot open another one, nor a line.
  const auto header = [&out](const std::string& line) {
    analysis::write_csv_cell(out, line);
    out += "\r\n";
  };
  header("# Logger " + model_label(d.model_no) + " lu sur " + reading.port_name);
  header("# Numero de serie (transmis, tronque a 10 caracteres) : " + d.device_number.value_or("inconnu"));
  header("# Etat : " + work_status_label(d.work_status));
  header("# Cadence : " + to_decimal(d.sample_interval_seconds) + " s");
  header("# Horloge du logger a la lecture : " + clock);
  // Fixed text bypasses the cell writer; in the column line the ';' is a real separator, not cell
  // content.
  out += "# Horodatages : heure BRUTE du logger, sans fuseau ni correction de derive.\r\n";
  out += "Horodatage_brut_logger;Temperature_C\r\n";
  for (const auto& row : reading.memory.rows) {
    out += row_time(row.raw_timestamp, "%Y-%m-%dT%H:%M:%S");
    out += ';';
    analysis::format_export_number(out, row.temperature_celsius);
    out += "\r\n";
  }
  return out;
}

std::string build_rc5_txt(const Rc5Reading& reading) {
  const DevInfo& d = reading.memory.devinfo;
  std::string out;
  // The port name and the device number stay on their line.
  out += "Logger " + model_label(d.model_no) + " — lu sur ";
  analysis::write_txt_cell(out, reading.port_name);
  out += "\nNuméro de série (transmis, tronqué à 10 caractères) : ";
  analysis::write_txt_cell(out, d.device_number.value_or("inconnu"));
  out += "\n";
  out += "État : " + work_status_label(d.work_status) + "\n";
  out += "Cadence : " + to_decimal(d.sample_interval_seconds) + " s\n";
  out += "Seuils d'alarme : " + temperature(d.lower_limit_celsius) + " °C / " + temperature(d.upper_limit_celsius) +
         " °C\n";
  out += "Correction interne appliquée par l'appareil : " + temperature(d.temperature_calibration) + " °C\n";
  out += "Mesures : " + to_decimal(reading.memory.rows.size()) + "\n";
  out += "\nHorodatages : heure BRUTE du logger, sans fuseau ni correction de dérive.\n\n";
  out += "Horodatage brut\tTempérature (°C)\n";
  for (const auto& row : reading.memory.rows) {
    out += row_time(row.raw_timestamp, "%Y-%m-%d %H:%M:%S");
    out += '\t';
    analysis::format_export_number(out, row.temperature_celsius);
    out += '\n';
  }
  return out;
}

std::string rc5_export_name(const Rc5Reading& reading, CivilDate today, std::string_view extension) {
  const auto& serial = reading.memory.devinfo.device_number;
  // Without a serial the name falls back to RC5_logger_ and the date. Only the serial is
  // sanitized; the extension is used as given.
  const std::string stem = serial ? analysis::sanitize_file_stem(*serial) : std::string("logger");
  return "RC5_" + stem + "_" + format_civil_date(today) + "." + std::string(extension);
}

Result<analysis::ExportDocument, AppError> build_rc5_export_document(const Rc5Reading& reading,
                                                                     std::string_view format, CivilDate today) {
  analysis::ExportDocument doc;
  if (format == "csv") {
    doc.content = build_rc5_csv(reading);
  } else if (format == "txt") {
    doc.content = build_rc5_txt(reading);
  } else {
    return err(AppError::other("Format d'export inconnu pour un logger : « " + std::string(format) +
                               " ». Attendu « csv » ou « txt »."));
  }
  // Reached only for "csv" or "txt", so the format can serve directly as the extension.
  doc.suggested_name = rc5_export_name(reading, today, format);
  return doc;
}

}  // namespace nvs::rc5
