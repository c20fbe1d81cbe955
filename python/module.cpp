// The Python module's native part: pictures in files and in numpy arrays measured by the
// engine the command-line tool stands on (its record, its scheduler, its memory budget), so that a
// dict holds exactly what a --json record holds. vantoril/__init__.py is the face of it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "balance/accumulate.h"
#include "balance/crop.h"
#include "balance/fieldmeasures.h"
#include "balance/measurepicture.h"
#include "decode/array.h"
#include "decode/pixels.h"
#include "engine/budget.h"
#include "engine/filelist.h"
#include "engine/manifest.h"
#include "engine/records.h"
#include "engine/resultout.h"
#include "engine/scheduler.h"
#include "platform/cpus.h"
#include "platform/replace.h"
#include "pool/pool.h"
#include "pool/queue.h"

#ifndef VANTORIL_VERSION
#define VANTORIL_VERSION "unknown"
#endif

namespace py = pybind11;
using balancetool::record_t;

namespace {

// How often a caller waiting for pictures lets Python run its signal handlers.
constexpr std::chrono::milliseconds signalPoll{50};
// Arrays up to this many bytes for each CPU are measured on the calling thread: they take
// some ms, and a thread of their own would cost a tenth of that.
constexpr std::uint64_t quickArrayBytesPerCpu = std::uint64_t{16} << 20;

unsigned long mainThread = 0;

// With the GIL held. threading is imported the first time it is asked, not with the module
// (it would be a sixth of every import's time).
bool onMainThread() {
  if (mainThread == 0)
    mainThread =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  return PyThread_get_thread_ident() == mainThread;
}

// True when a signal handler raised (Ctrl+C: KeyboardInterrupt), its exception then pending.
// Called without the GIL.
bool signalRaised() {
  const py::gil_scoped_acquire gil;
  return PyErr_CheckSignals() != 0;
}

// Runs work(stop) with the GIL released, so that other Python threads run meanwhile. On the
// main thread, where Python handles signals, work that may take long runs on a thread of its
// own while the caller waits and takes the GIL every signalPoll for the handlers; when one
// raises, stop is set, the work ends at its next block of rows and the exception is raised.
template <class Work>
void offInterpreter(bool mayTakeLong, Work&& work) {
  std::atomic<bool> stop{false};
  std::exception_ptr failure;
  const auto run = [&] {
    try {
      work(stop);
    } catch (...) {
      failure = std::current_exception();
    }
  };
  bool interrupted = false;
  const bool polled = mayTakeLong && onMainThread();
  {
    const py::gil_scoped_release free;
    // Ctrl+C waits for the end where no thread can be had.
    pool::queue_t worker(polled ? 1 : 0, pool::threads_t::always);
    if (worker.size() == 1) {
      run();
    } else {
      worker.start(
          1, [&](std::size_t, unsigned) { return run(), true; }, 1);
      while (!worker.doneWithin(signalPoll)) {
        if (interrupted) continue;
        interrupted = signalRaised();
        stop = interrupted;
      }
      worker.finish();
    }
  }
  if (interrupted) throw py::error_already_set();
  if (failure) std::rethrow_exception(failure);
}

// Text of a record: bytes that are not UTF-8 become lone surrogates, as --json's \udcXX
// escapes decode.
py::object text(const std::string& s) {
  PyObject* o =
      PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// A path as os.fsdecode gives it.
py::object pathText(const std::string& s) {
  PyObject* o = PyUnicode_DecodeFSDefaultAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// The record's keys and values, as --json has them; `file` None for an array.
py::dict recordDict(const record_t& r, bool fromArray) {
  py::dict d;
  for (const balancetool::field_t& f : balancetool::recordFields(r)) {
    py::object v = py::none();
    if (const auto* t = std::get_if<std::string>(&f.value))
      v = std::string_view(f.key) == "file" ? pathText(*t) : text(*t);
    else if (const auto* x = std::get_if<double>(&f.value))
      v = py::float_(*x);
    else if (const auto* w = std::get_if<std::int64_t>(&f.value))
      v = py::int_(*w);
    d[f.key] = v;
  }
  if (fromArray) d["file"] = py::none();
  return d;
}

std::string shapeText(const py::array& a) {
  std::string s = "(";
  for (py::ssize_t k = 0; k < a.ndim(); ++k) s += (k > 0 ? ", " : "") + std::to_string(a.shape(k));
  return s + (a.ndim() == 1 ? ",)" : ")");
}

// Where the array's pixels lie; TypeError or ValueError for arrays that are not pictures.
decode::arrayLayout_t layoutOf(const py::array& a) {
  const py::dtype dt = a.dtype();
  if (dt.kind() != 'u' || (dt.itemsize() != 1 && dt.itemsize() != 2))
    throw py::type_error("a picture array holds uint8 or uint16 samples, not " +
                         py::str(static_cast<const py::handle&>(dt)).cast<std::string>());
  const bool grey = a.ndim() == 2;
  if (!grey && !(a.ndim() == 3 && (a.shape(2) == 3 || a.shape(2) == 4)))
    throw py::value_error(
        "a picture array has the shape (H, W), (H, W, 3) or (H, W, 4) (grey, RGB or RGBA), "
        "not " +
        shapeText(a));
  constexpr py::ssize_t maxSide = 0xFFFFFFFF;
  if (a.shape(0) > maxSide || a.shape(1) > maxSide)
    throw py::value_error("a picture has at most 4294967295 rows and columns, not " + shapeText(a));
  decode::arrayLayout_t l;
  l.data = static_cast<const std::uint8_t*>(a.data());
  l.rows = static_cast<std::uint32_t>(a.shape(0));
  l.clms = static_cast<std::uint32_t>(a.shape(1));
  l.channels = grey ? 1 : static_cast<unsigned>(a.shape(2));
  l.sampleBytes = static_cast<unsigned>(dt.itemsize());
  l.swapped = dt.itemsize() == 2 && !dt.attr("isnative").cast<bool>();
  l.rowStride = a.strides(0);
  l.pixelStride = a.strides(1);
  l.sampleStride = grey ? 0 : a.strides(2);
  return l;
}

std::uint64_t arrayBytes(const decode::arrayLayout_t& l) {
  return std::uint64_t{l.rows} * l.clms * l.channels * l.sampleBytes;
}

// Whether measuring the array may take long enough to want Ctrl+C while it runs.
bool slowArray(const decode::arrayLayout_t& l) {
  return arrayBytes(l) > quickArrayBytesPerCpu * pool::cpus();
}

balancetool::listEntry_t entryOf(const py::bytes& path) {
  balancetool::listEntry_t e;
  e.name = std::string(path);
  return e;
}

// What is measured of each picture, from measures= and crop= as --measures and --crop take
// them; ValueError for what they do not take.
balancetool::job_t jobOf(const std::optional<std::string>& measures,
                         const std::optional<std::string>& crop) {
  balancetool::job_t job;
  if (measures) {
    const std::optional<measureSet_t> set = parseMeasureList(*measures);
    if (!set)
      throw py::value_error("measures takes dcm, axes, symmetry, homogeneity or all, not '" +
                            *measures + "'");
    job.measures = *set;
  }
  if (crop) {
    job.crop = parseCrop(*crop);
    if (!job.crop)
      throw py::value_error(
          "crop takes X, Y, W, H, each in pixels or with % (W and H not 0), not '" + *crop + "'");
  }
  return job;
}

record_t measurePath(const py::bytes& path, const balancetool::job_t& job) {
  const balancetool::listEntry_t e = entryOf(path);
  record_t r;
  offInterpreter(true, [&](const std::atomic<bool>& stop) {
    r = balancetool::measureFile(e, nullptr, {}, job, pool::cpus(), {}, &stop);
  });
  return r;
}

// An array's decoder, cut to the job's rectangle; null with the record saying why.
std::unique_ptr<decode::decoder_t> arrayReader(const decode::arrayLayout_t& l, bool sumsOnly,
                                               const balancetool::job_t& job, record_t& r) {
  std::unique_ptr<decode::decoder_t> decoder = decode::arrayDecoder(l, sumsOnly);
  if (!job.crop) return decoder;
  std::string bad;
  const std::optional<cropRect_t> rect = placeCrop(*job.crop, l.clms, l.rows, bad);
  if (!rect) {
    r.m.problem = bad;
    r.m.fault = fault_t::badSize_e;
    return nullptr;
  }
  return std::make_unique<decode::cropDecoder_t>(std::move(decoder), *rect);
}

record_t measureArray(const py::array& a, const balancetool::job_t& job) {
  const decode::arrayLayout_t l = layoutOf(a);
  record_t r;
  r.field.asked = job.measures;
  // As a file of no pixels is refused by its format.
  if (l.rows == 0 || l.clms == 0) {
    r.m.problem = "the picture has no pixels: its array is of " + shapeText(a);
    r.m.fault = fault_t::badSize_e;
    return r;
  }
  // An array has a size but no format; a crop placed within it is what is measured.
  r.picture = balancetool::pictureInfo_t{l.clms, l.rows, {}};
  const std::unique_ptr<decode::decoder_t> decoder = arrayReader(l, !job.measures.any(), job, r);
  if (!decoder) return r;
  r.picture->width = decoder->header().width;
  r.picture->height = decoder->header().height;
  offInterpreter(slowArray(l), [&](const std::atomic<bool>& stop) {
    fieldReading_t reading = measurePicture(*decoder, job.measures, pool::cpus(), &stop);
    r.m = std::move(reading.m);
    r.field = reading.field;
    r.field.asked = job.measures;
  });
  return r;
}

py::dict measureSource(const py::object& source, const std::optional<std::string>& measures,
                       const std::optional<std::string>& crop) {
  const balancetool::job_t job = jobOf(measures, crop);
  if (py::isinstance<py::bytes>(source))
    return recordDict(measurePath(source.cast<py::bytes>(), job), false);
  return recordDict(measureArray(source.cast<py::array>(), job), true);
}

// An H x W x 3 array of 8-bit red, green, blue; rows are put into it from blue, green, red.
class rgbOut_t {
 public:
  rgbOut_t(std::uint32_t rows, std::uint32_t clms)
      : Array(py::array_t<std::uint8_t>({py::ssize_t{rows}, py::ssize_t{clms}, py::ssize_t{3}})),
        Data(Array.mutable_data()),
        Clms(clms) {}
  void put(std::uint32_t y, const std::uint8_t* bgr) {
    std::uint8_t* o = Data + std::size_t{y} * Clms * 3;
    for (std::size_t j = 0; j < Clms; ++j) {
      o[3 * j] = bgr[3 * j + 2];
      o[3 * j + 1] = bgr[3 * j + 1];
      o[3 * j + 2] = bgr[3 * j];
    }
  }
  void clear() { std::fill_n(Data, static_cast<std::size_t>(Array.size()), std::uint8_t{0}); }
  py::array_t<std::uint8_t>& array() { return Array; }

 private:
  py::array_t<std::uint8_t> Array;
  std::uint8_t* Data;
  std::size_t Clms;
};

// The rows of a decoder as colours, into an array.
class pixelsSink_t final : public decode::rowSink_t {
 public:
  pixelsSink_t(rgbOut_t& out, const std::atomic<bool>& stop) : Out(out), Stop(stop) {}
  bool begin(const decode::header_t& h) override {
    Convert = std::make_unique<decode::toBgr_t>(h);
    Row.assign(std::size_t{h.width} * 3, 0);
    Width = h.width;
    return true;
  }
  bool row(std::uint32_t y, const std::uint8_t* pixels) override {
    if (Stop) return false;
    (*Convert)(pixels, Row.data(), Width);
    Out.put(y, Row.data());
    return true;
  }
  // An incomplete picture is an error: the rows it lacks are not made.
  bool wantsMissingRows(std::uint32_t) override { return false; }
  bool reading(std::uint64_t, std::uint64_t) override { return !Stop; }

 private:
  rgbOut_t& Out;
  const std::atomic<bool>& Stop;
  std::unique_ptr<decode::toBgr_t> Convert;
  std::vector<std::uint8_t> Row;
  std::uint32_t Width = 0;
};

// A record of a picture whose reading failed.
record_t failedRead(const std::string& file, const decode::problem_t& why) {
  record_t r;
  r.file = file;
  r.m.problem = why.text;
  r.m.fault = why.fault;
  return r;
}

// What reading a picture file may cost.
const decode::limits_t readLimits;

// The decoder of a path or an array; null with why.
std::unique_ptr<decode::decoder_t> openSource(const std::optional<decode::arrayLayout_t>& layout,
                                              const std::string& file, decode::problem_t& why) {
  if (layout) return decode::arrayDecoder(*layout, false);
  std::unique_ptr<decode::decoder_t> decoder;
  offInterpreter(true,
                 [&](const std::atomic<bool>&) { decoder = decode::open(file, why, readLimits); });
  return decoder;
}

// The picture's pixels as 8-bit RGB, as they are measured; with `crossed`, the result
// picture (the red cross on the centre of blackness; black when the balance is not
// defined). Returns the record (None when only read) and the array, or None for the array
// where the record is an error.
py::tuple picture(const py::object& source, bool crossed) {
  const bool fromArray = !py::isinstance<py::bytes>(source);
  std::optional<decode::arrayLayout_t> layout;
  std::string file;
  if (fromArray)
    layout = layoutOf(source.cast<py::array>());
  else
    file = std::string(source.cast<py::bytes>());
  const bool mayTakeLong = !fromArray || slowArray(*layout);
  const auto answer = [&](const record_t& r, py::object pixels) {
    return py::make_tuple(recordDict(r, fromArray), std::move(pixels));
  };

  if (crossed) {
    record_t r = fromArray ? measureArray(source.cast<py::array>(), {})
                           : measurePath(source.cast<py::bytes>(), {});
    if (r.m.status == balanceStatus_t::unusable_e) return answer(r, py::none());
    rgbOut_t out(r.m.rows, r.m.clms);
    if (r.m.status == balanceStatus_t::undefined_e) {
      out.clear();
      return answer(r, out.array());
    }
    decode::problem_t problem;
    const std::unique_ptr<decode::decoder_t> decoder = openSource(layout, file, problem);
    if (!decoder) {
      r.writeError = balancetool::unreadAgain(problem);
      return answer(r, py::none());
    }
    problem_t why;
    offInterpreter(mayTakeLong, [&](const std::atomic<bool>& stop) {
      why = balancetool::resultRows(*decoder, r.m, [&](std::uint32_t y, const std::uint8_t* bgr) {
        if (stop) return false;
        out.put(y, bgr);
        return true;
      });
    });
    if (why) {
      r.writeError = why;
      return answer(r, py::none());
    }
    return answer(r, out.array());
  }

  decode::problem_t problem;
  const std::unique_ptr<decode::decoder_t> decoder = openSource(layout, file, problem);
  if (!decoder) return answer(failedRead(file, problem), py::none());
  const decode::header_t& h = decoder->header();
  std::optional<rgbOut_t> made;
  try {
    made.emplace(h.height, h.width);
  } catch (const std::exception&) {
    // No room for the size the header claims: a file that holds far less is its own error.
    if (!fromArray) {
      const record_t measured = measurePath(source.cast<py::bytes>(), {});
      if (measured.m.status == balanceStatus_t::unusable_e) return answer(measured, py::none());
    }
    throw;
  }
  rgbOut_t& out = *made;
  bool whole = false;
  offInterpreter(mayTakeLong, [&](const std::atomic<bool>& stop) {
    pixelsSink_t sink(out, stop);
    whole = decoder->rows(sink);
  });
  if (!whole) return answer(failedRead(file, decoder->problem()), py::none());
  return py::make_tuple(py::none(), out.array());
}

// measure_many's iterator: the tool's scheduler runs on a thread of its own and the records
// wait here, in list order, until Python takes them; it runs at most a few records ahead.
class batch_t {
 public:
  batch_t(const std::vector<py::bytes>& paths, unsigned threads,
          std::optional<std::uint64_t> memory, const std::optional<std::string>& measures,
          const std::optional<std::string>& crop, const std::optional<py::bytes>& manifest,
          const std::vector<std::string>& commandLine)
      : Job(jobOf(measures, crop)) {
    Pictures.reserve(paths.size());
    for (const py::bytes& p : paths) Pictures.push_back(entryOf(p));
    const unsigned cores = threads != 0 ? threads : pool::cpus();
    Schedule = balancetool::scheduleFor(Pictures.size(), cores, memory);
    if (manifest) {
      // Refused before any picture is read where it could not be written.
      ManifestPath = *manifest;
      const auto c = platform::replaceFile_t::check(ManifestPath);
      if (c.problem)
        throwOsError("cannot write the manifest " + ManifestPath + ": " + c.problem.text);
      if (!balancetool::canHash())
        throwOsError(
            "libcrypto.so.3, which hashes the pictures for the manifest, cannot be loaded");
      Job.hash = true;
      Provenance.version = VANTORIL_VERSION;
      Provenance.commandLine = commandLine;
      Provenance.measures = measureNames(Job.measures);
      if (crop) Provenance.crop = *crop;
      Provenance.memory = memory;
      Provenance.threads = cores;
      Provenance.started = balancetool::utcNow();
    }
    Ahead = std::size_t{4} * std::max(1u, Schedule.workers);
    if (Runner.always(1, [this](unsigned) { run(); }) == 0)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  batch_t(const batch_t&) = delete;
  batch_t& operator=(const batch_t&) = delete;
  ~batch_t() {
    const py::gil_scoped_release free;
    stop();
  }

  py::dict next() {
    std::optional<record_t> r;
    bool interrupted = false;
    const bool signals = onMainThread();
    {
      const py::gil_scoped_release free;
      std::unique_lock<std::mutex> lock(Mu);
      while (Ready.empty() && !Finished) {
        if (!signals) {
          Cv.wait(lock, [&] { return !Ready.empty() || Finished; });
          break;
        }
        if (Cv.wait_for(lock, signalPoll, [&] { return !Ready.empty() || Finished; })) break;
        lock.unlock();
        interrupted = signalRaised();
        lock.lock();
        if (interrupted) break;
      }
      if (!interrupted && !Ready.empty()) {
        r = std::move(Ready.front());
        Ready.pop_front();
        Cv.notify_all();
      }
      lock.unlock();
      if (interrupted) stop();
    }
    if (interrupted) throw py::error_already_set();
    if (!r) {
      if (Failure) {
        const std::exception_ptr f = Failure;
        Failure = nullptr;
        std::rethrow_exception(f);
      }
      if (!ManifestProblem.empty()) {
        const std::string why = std::move(ManifestProblem);
        ManifestProblem.clear();
        throwOsError(why);
      }
      throw py::stop_iteration();
    }
    return recordDict(*r, false);
  }

  // Stops the pictures being measured at their next block and drops the records not taken.
  void close() {
    const py::gil_scoped_release free;
    stop();
  }

 private:
  void run() noexcept {
    try {
      balancetool::measureAll(
          Pictures, Job, Schedule, nullptr,
          [this](record_t&& r) noexcept {
            if (Job.hash) {
              try {
                Entries.push_back({r.file, r.facts, balancetool::statusWord(r)});
              } catch (...) {
                EntriesLost = true;
              }
            }
            std::unique_lock<std::mutex> lock(Mu);
            Cv.wait(lock, [&] { return Ready.size() < Ahead || Stop; });
            if (Stop) return;
            try {
              Ready.push_back(std::move(r));
            } catch (...) {
            }
            Cv.notify_all();
          },
          &Stop);
    } catch (...) {
      const std::lock_guard<std::mutex> lock(Mu);
      Failure = std::current_exception();
    }
    // A batch measured to its end has its manifest; one stopped has none.
    if (Job.hash && !Stop && !Failure) {
      Provenance.ended = balancetool::utcNow();
      problem_t p;
      if (EntriesLost) {
        p.fault = fault_t::noMemory_e;
        p.text = "out of memory";
      } else {
        p = balancetool::writeManifest(ManifestPath, Provenance, Entries);
      }
      if (p) ManifestProblem = "cannot write the manifest " + ManifestPath + ": " + p.text;
    }
    const std::lock_guard<std::mutex> lock(Mu);
    Finished = true;
    Cv.notify_all();
  }

  void stop() {
    {
      const std::lock_guard<std::mutex> lock(Mu);
      Stop = true;
      Ready.clear();
      Cv.notify_all();
    }
    Runner.join();
    const std::lock_guard<std::mutex> lock(Mu);
    Ready.clear();
    Finished = true;
  }

  [[noreturn]] static void throwOsError(const std::string& why) {
    PyErr_SetString(PyExc_OSError, why.c_str());
    throw py::error_already_set();
  }

  balancetool::job_t Job;
  std::string ManifestPath;
  balancetool::manifestRun_t Provenance;
  std::vector<balancetool::manifestEntry_t> Entries;  // on the runner's thread only
  bool EntriesLost = false;
  std::string ManifestProblem;  // set by the runner before Finished
  std::vector<balancetool::listEntry_t> Pictures;
  balancetool::schedule_t Schedule;
  std::size_t Ahead = 1;
  std::atomic<bool> Stop{false};
  std::mutex Mu;
  std::condition_variable Cv;
  std::deque<record_t> Ready;
  bool Finished = false;
  std::exception_ptr Failure;
  pool::crew_t Runner;
};

}  // namespace

PYBIND11_MODULE(_vantoril, m) {
  m.doc() = "The native part of vantoril: see the vantoril package.";
  m.attr("__version__") = VANTORIL_VERSION;

  m.def("measure", &measureSource, py::arg("source"), py::arg("measures"), py::arg("crop"),
        "The record of a path (bytes) or an array, errors included.");
  m.def("picture", &picture, py::arg("source"), py::arg("crossed"),
        "(error record or None, array or None): the pixels, or the result picture.");
  m.def(
      "parse_size",
      [](const std::string& text) -> std::optional<std::uint64_t> {
        return balancetool::parseSize(text);
      },
      py::arg("text"), "Bytes of a size as --memory takes it, or None.");
  m.def("cpus", &platform::availableCpus, "The CPUs this process may run on.");
  py::class_<batch_t>(m, "Batch", "The records of measure_many, in the order of its paths.")
      .def(py::init<const std::vector<py::bytes>&, unsigned, std::optional<std::uint64_t>,
                    const std::optional<std::string>&, const std::optional<std::string>&,
                    const std::optional<py::bytes>&, const std::vector<std::string>&>(),
           py::arg("paths"), py::arg("threads"), py::arg("memory"), py::arg("measures"),
           py::arg("crop"), py::arg("manifest"), py::arg("command_line"))
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &batch_t::next)
      .def("close", &batch_t::close,
           "Stops the pictures being measured and drops the records not yet taken.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](batch_t& b, const py::args&) { b.close(); });
}
